// vesk check --report end to end, and the page in a real browser: headless Chromium renders
// the page of a small batch and of a short clip; its screenshot is not blank and shows the
// overlay, and every number the page shows (read back from its DOM after its scripts ran)
// equals what the same check printed with --json.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/image/image_files.h"
#include "host/report/report_picture.h"
#include "host/report/scopes.h"
#include "tests/command_fixture.h"
#include "tests/json_lines.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Bytes = std::vector<uint8_t>;

// Noise over the first noisy rows when seed is not 0 (all of them by default), else mid grey
// (safe).
Bytes picture(uint32_t w, uint32_t h, uint32_t seed, uint32_t noisy = UINT32_MAX) {
    // Widening to size_t before multiplying keeps the size from wrapping at 32 bits. Value 128 in
    // all three channels is the grey that stays wherever no noise is written.
    Bytes p(size_t(w) * h * 3, 128);
    // Unsigned arithmetic wraps by definition, so a seed gives the same picture on every machine
    // and in every run.
    uint32_t x = seed * 2654435761u + 7;
    // Whole rows from the top: 48 x 36 pixels with 7 noisy rows change the first 48 x 7 x 3 = 1008
    // bytes. Capping at h makes the default of UINT32_MAX mean the full height.
    const size_t end = std::min<size_t>(p.size(), size_t(w) * std::min(h, noisy) * 3);
    for (size_t i = 0; seed != 0 && i < end; i++) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat quickly; with an
        // odd factor and an odd addend the lowest bit merely alternates.
        p[i] = uint8_t(x >> 24);
    }
    return p;
}

// A number the page shows: its data-value, and its text without the digits' grouping.
struct Shown {
    std::string value, text;
};
using Fields = std::map<std::string, Shown>;

// Removes the narrow no-break spaces between groups of digits, so that "16 000" written with one
// becomes "16000" and can be compared with a plain number. The space is several bytes long in
// UTF-8, hence gap.size().
std::string ungrouped(std::string text) {
    const std::string gap = "\u202f";
    for (size_t at; (at = text.find(gap)) != std::string::npos;)
        text.erase(at, gap.size());
    return text;
}

// The text between from and the next until, after at; npos when either is missing.
std::string between(const std::string &html, size_t &at, const std::string &from,
                    const std::string &until) {
    // Once at is npos, this search fails again, even for an empty from. Callers can therefore
    // chain several calls and check at once at the end.
    const size_t start = html.find(from, at);
    const size_t stop = start == std::string::npos ? start : html.find(until, start + from.size());
    if (stop == std::string::npos) {
        at = std::string::npos;
        return "";
    }
    // The next search starts behind the closing mark. In x="12"> with from x=" and until "> the
    // result is 12 and at becomes 7, the end of the text.
    at = stop + until.size();
    return html.substr(start + from.size(), stop - start - from.size());
}

// Each data-field="F" data-value="V">TEXT<, as the template writes them.
Fields fields_in(const std::string &html) {
    Fields f;
    for (size_t at = 0;;) {
        // One field takes three steps that continue from each other: the name up to data-value,
        // the value up to the end of the tag, and the text up to the next tag. A field cut off in
        // the middle is dropped with the loop.
        const std::string name = between(html, at, "data-field=\"", "\" data-value=\"");
        if (at == std::string::npos)
            break;
        const std::string value = between(html, at, "", "\">");
        const std::string text = between(html, at, "", "<");
        if (at == std::string::npos)
            break;
        // emplace keeps the first entry when a name occurs twice, so callers pass in a part of the
        // page where names are not repeated: one table, one card or one row.
        f.emplace(name, Shown{value, ungrouped(text)});
    }
    return f;
}

// The page as the browser holds it once its scripts have run, cut into its parts.
struct Dom {
    std::string verdict;
    Fields summary;
    std::vector<std::pair<std::string, Fields>> items; // each card's opening tag and numbers
    std::vector<std::pair<std::string, Fields>> rows;  // each row of the table of inputs
    Fields facts;                                      // a clip's
    std::vector<Fields> events;                        // each row of a clip's table of events
    std::map<std::string, Fields> checks;              // the checks' table, by its rows' checks
    // Stays null when the page has no plot data.
    json plot;
    bool plotted = false; // Chart.js ran, and sized the plot's canvas
};

// Reads a quoted attribute out of an opening tag: name "width" in <img width="320" gives 320. An
// absent attribute gives an empty string, the same as an empty one.
std::string attribute(const std::string &tag, const std::string &name) {
    const std::string mark = name + "=\"";
    const size_t at = tag.find(mark);
    if (at == std::string::npos)
        return "";
    return tag.substr(at + mark.size(), tag.find('"', at + mark.size()) - at - mark.size());
}

Dom parse_dom(const std::string &html) {
    Dom d;
    size_t at = 0;
    d.verdict = between(html, at, "id=\"verdict\" data-field=\"verdict\" data-value=\"", "\"");
    const size_t table = html.find("id=\"summary\"");
    if (table != std::string::npos)
        d.summary = fields_in(html.substr(table, html.find("</table>", table) - table));
    const std::string card = "<article class=\"item";
    for (size_t from = html.find(card); from != std::string::npos;) {
        const size_t next = html.find(card, from + 1);
        const std::string part = html.substr(from, html.find("</article>", from) - from);
        d.items.emplace_back(part.substr(0, part.find('>')), fields_in(part));
        from = next;
    }
    const size_t inputs = html.find("id=\"inputs\"");
    for (size_t from = html.find("<tr class=", inputs);
         inputs != std::string::npos && from != std::string::npos;
         from = html.find("<tr class=", from + 1)) {
        const std::string part = html.substr(from, html.find("</tr>", from) - from);
        d.rows.emplace_back(part.substr(0, part.find('>')), fields_in(part));
    }
    const size_t facts = html.find("id=\"facts\"");
    if (facts != std::string::npos)
        d.facts = fields_in(html.substr(facts, html.find("</table>", facts) - facts));
    const size_t events = html.find("id=\"events\"");
    for (size_t from = html.find("<tr class=\"fail\" data-event=", events);
         events != std::string::npos && from != std::string::npos;
         from = html.find("<tr class=\"fail\" data-event=", from + 1))
        d.events.push_back(fields_in(html.substr(from, html.find("</tr>", from) - from)));
    const size_t checks = html.find("id=\"checks\"");
    const size_t checks_end = html.find("</table>", checks);
    for (size_t from = html.find("<tr ", checks);
         checks != std::string::npos && from != std::string::npos && from < checks_end;
         from = html.find("<tr ", from + 1)) {
        const std::string part = html.substr(from, html.find("</tr>", from) - from);
        const std::string key = attribute(part.substr(0, part.find('>')), "data-check");
        if (!key.empty())
            d.checks[key] = fields_in(part);
    }
    at = 0;
    d.plotted =
        between(html, at, "<canvas id=\"plot\"", ">").find("box-sizing") != std::string::npos;
    const std::string data = "id=\"plot-data\">";
    const size_t plot = html.find(data);
    if (plot != std::string::npos) {
        const size_t from = plot + data.size();
        d.plot = json::parse(html.substr(from, html.find("</script>", from) - from));
    }
    return d;
}

// An integer the page shows equals the JSON's, in its value and its text.
void expect_count(const Fields &f, const std::string &name, const json &want) {
    SCOPED_TRACE(name);
    // Stops here when the field is missing; at() below would otherwise throw and end the whole
    // test instead of this one comparison.
    ASSERT_TRUE(f.count(name));
    // The value is for scripts and the text for readers, and both are compared as strings, so a
    // rounded or shortened number such as 16.0 would fail.
    EXPECT_EQ(f.at(name).value, std::to_string(want.get<uint64_t>()));
    EXPECT_EQ(f.at(name).text, std::to_string(want.get<uint64_t>()));
}

void expect_share(const Fields &f, const json &unsafe, const json &pixels) {
    ASSERT_TRUE(f.count("unsafe_share"));
    // In percent: 3 unsafe of 12 pixels is 25. The comparison is exact, so the page has to give
    // enough digits to restore the very same double.
    const double share = 100.0 * unsafe.get<double>() / pixels.get<double>();
    EXPECT_EQ(std::stod(f.at("unsafe_share").value), share);
}

void expect_seconds(const Fields &f, const json &seconds) {
    ASSERT_TRUE(f.count("seconds"));
    // Exact equality holds only if the page and the JSON report one and the same measurement; two
    // readings of a clock would differ.
    EXPECT_EQ(std::stod(f.at("seconds").value), seconds.get<double>());
}

// A batch input on the page (a card or a row of the table: its opening tag and numbers) says
// what its JSON line says.
void expect_input_as_line(const std::pair<std::string, Fields> &input, const json &line) {
    const auto &[tag, f] = input;
    EXPECT_EQ(attribute(tag, "data-file"), line["file"]);
    expect_count(f, "unsafe_pixels", line["unsafe_pixels"]);
    expect_count(f, "pixels", line["pixels"]);
    expect_share(f, line["unsafe_pixels"], line["pixels"]);
    ASSERT_TRUE(f.count("verdict"));
    EXPECT_EQ(f.at("verdict").value, line["verdict"]);
}

// Each row of the clip's table of events says what its JSON line says.
void expect_events_as_lines(const Dom &dom, const std::vector<json> &events) {
    ASSERT_EQ(dom.events.size(), events.size());
    for (size_t i = 0; i < events.size(); i++) {
        SCOPED_TRACE("event " + std::to_string(i + 1));
        const Fields &f = dom.events[i];
        const json &e = events[i];
        for (const char *name :
             {"event", "first_frame", "last_frame", "frames", "failing_frames", "worst_frame"})
            expect_count(f, name, e[name]);
        for (const char *name : {"first_timecode", "last_timecode"}) {
            ASSERT_TRUE(f.count(name)) << name;
            EXPECT_EQ(f.at(name).value, e[name].is_null() ? "" : e[name].get<std::string>());
            if (!e[name].is_null()) {
                EXPECT_EQ(f.at(name).text, e[name].get<std::string>());
            }
        }
        for (const char *name : {"duration", "worst_share"}) {
            ASSERT_TRUE(f.count(name)) << name;
            EXPECT_EQ(std::stod(f.at(name).value), e[name].get<double>()) << name;
        }
    }
}

// A printed page's text, by page as pdftotext reads them.
struct PrintedText {
    std::vector<std::string> pages;
    // The first page (from 1) at or after from that holds the text; 0 when none does.
    size_t find(const std::string &text, size_t from = 1) const {
        for (size_t p = std::max<size_t>(from, 1); p <= pages.size(); p++)
            if (pages[p - 1].find(text) != std::string::npos)
                return p;
        return 0;
    }
};

class ReportCli : public CommandTest {
  protected:
    void write_png(const std::string &name, uint32_t w, uint32_t h, uint32_t seed,
                   uint32_t noisy = UINT32_MAX) {
        vesk::host::Raster r{w, h, 3, picture(w, h, seed, noisy)};
        std::string error;
        ASSERT_TRUE(vesk::host::save_png(path(name).string(), r, error)) << error;
    }

    // A clip of frames: mid grey, then noise, as lossless RGB video.
    void write_clip(const std::string &name, uint32_t frames) {
        std::vector<Bytes> pictures;
        for (uint32_t i = 0; i < frames; i++)
            pictures.push_back(picture(64, 48, i));
        write_clip(name, pictures);
    }
    // A clip of these 64 x 48 pictures, at 25 frames a second; options go to its writing.
    void write_clip(const std::string &name, const std::vector<Bytes> &pictures,
                    const std::string &options = "") {
        std::ofstream raw(path("clip.rgb"), std::ios::binary);
        for (const Bytes &f : pictures)
            raw.write(reinterpret_cast<const char *>(f.data()), std::streamsize(f.size()));
        raw.close();
        const std::string command = "cd '" + dir_.string() +
                                    "' && ffmpeg -hide_banner -loglevel error -nostdin -y -f "
                                    "rawvideo -pix_fmt rgb24 -s 64x48 -r 25 -i clip.rgb -c:v ffv1 "
                                    "-level 3 -pix_fmt bgr0 " +
                                    options + " " + name;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // Headless Chromium on the page: its DOM once loaded, and a screenshot.
    std::string chromium(const std::string &window = "1280,2400") const {
        return "cd '" + dir_.string() + "' && HOME='" + dir_.string() +
               "' chromium --headless --no-sandbox --disable-gpu --hide-scrollbars "
               "--user-data-dir='" +
               path("chromium").string() + "' --window-size=" + window + " ";
    }

    std::string browse(const std::string &page, const std::string &shot,
                       const std::string &window = "1280,2400") {
        const std::string chromium = this->chromium(window);
        const std::string url = " 'file://" + path(page).string() + "'";
        const std::string dump = chromium + "--dump-dom" + url + " >dom.html 2>chromium.log";
        EXPECT_EQ(std::system(dump.c_str()), 0) << slurp(path("chromium.log"));
        const std::string screenshot = chromium + "--screenshot='" + path(shot).string() + "'" +
                                       url + " >/dev/null 2>>chromium.log";
        EXPECT_EQ(std::system(screenshot.c_str()), 0) << slurp(path("chromium.log"));
        return slurp(path("dom.html"));
    }

    // The page printed to PDF by Chromium, its text by sheet as pdftotext reads them.
    PrintedText print(const std::string &page, const std::string &pdf) {
        const std::string print = chromium() + "--no-pdf-header-footer --print-to-pdf='" +
                                  path(pdf).string() + "' 'file://" + path(page).string() +
                                  "' >/dev/null 2>>chromium.log";
        EXPECT_EQ(std::system(print.c_str()), 0) << slurp(path("chromium.log"));
        PrintedText text;
        for (size_t p = 1;; p++) {
            const std::string command = "pdftotext -q -f " + std::to_string(p) + " -l " +
                                        std::to_string(p) + " '" + path(pdf).string() + "' '" +
                                        path("page.txt").string() + "'";
            if (std::system(command.c_str()) != 0)
                break;
            text.pages.push_back(slurp(path("page.txt")));
        }
        return text;
    }

    // The sheets of the PDF's images of this size, in order.
    std::vector<size_t> image_pages(const std::string &pdf, size_t w, size_t h) {
        const std::string images =
            "pdfimages -list '" + path(pdf).string() + "' >'" + path("images.txt").string() + "'";
        EXPECT_EQ(std::system(images.c_str()), 0);
        std::vector<size_t> pages;
        std::istringstream list(slurp(path("images.txt")));
        for (std::string line; std::getline(list, line);) {
            std::istringstream fields(line);
            size_t page = 0, num = 0, width = 0, height = 0;
            std::string type;
            if (fields >> page >> num >> type >> width >> height && type == "image" && width == w &&
                height == h)
                pages.push_back(page);
        }
        return pages;
    }

    // The screenshot holds a rendered page: many colours, and the overlay's.
    void expect_rendered(const std::string &shot) {
        vesk::host::Raster r;
        std::vector<std::string> warnings;
        std::string error;
        ASSERT_TRUE(vesk::host::load_png(path(shot).string(), {}, r, warnings, error)) << error;
        std::set<uint32_t> colours;
        size_t overlay = 0;
        // Steps by the file's own channel count, so a screenshot with alpha works as well; the
        // fourth byte is ignored.
        for (size_t i = 0; i + r.channels <= r.pixels.size(); i += r.channels) {
            const uint8_t *p = &r.pixels[i];
            colours.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
            // The comparison counts as 1 when all three channels match the overlay colour exactly.
            // Blended edge pixels are not counted.
            overlay += p[0] == vesk::host::REPORT_OVERLAY[0] &&
                       p[1] == vesk::host::REPORT_OVERLAY[1] &&
                       p[2] == vesk::host::REPORT_OVERLAY[2];
        }
        // A blank page would have one colour or a few. The bounds are loose on purpose, because
        // fonts and smoothing differ between machines.
        EXPECT_GT(colours.size(), 200u);
        EXPECT_GT(overlay, 1000u);
    }

    // The scopes as the browser shows them, in the order of the page: each scope image's kind
    // and, from a copy of the page whose added script reads the decoded pixels back, its decoded
    // size and its count of colours. The screenshot shows their limits in their own colour.
    struct Scope {
        std::string kind, size, decoded;
        size_t colours = 0;
    };
    std::vector<Scope> scopes_shown(const std::string &page, const std::string &shot) {
        const std::string probe = R"(<script>
window.addEventListener('load', function () {
  document.querySelectorAll('figure.scope img').forEach(function (img) {
    var c = document.createElement('canvas');
    c.width = img.naturalWidth; c.height = img.naturalHeight;
    var g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    var d = g.getImageData(0, 0, c.width, c.height).data, seen = new Set();
    for (var i = 0; i < d.length; i += 4) seen.add(d[i] << 16 | d[i + 1] << 8 | d[i + 2]);
    img.setAttribute('data-decoded', img.naturalWidth + 'x' + img.naturalHeight);
    img.setAttribute('data-colours', String(seen.size));
  });
});
</script></body>)";
        std::string html = slurp(path(page));
        html.replace(html.rfind("</body>"), 7, probe);
        std::ofstream(path("probe.html")) << html;
        const std::string dom = browse("probe.html", "probe.png");
        std::vector<Scope> found;
        const std::string mark = "<figure class=\"scope";
        for (size_t at = dom.find(mark); at != std::string::npos; at = dom.find(mark, at + 1)) {
            const std::string figure = dom.substr(at, dom.find('>', at) - at);
            const size_t img = dom.find("<img ", at);
            const std::string tag = dom.substr(img, dom.find('>', img) - img);
            const std::string colours = attribute(tag, "data-colours");
            found.push_back({attribute(figure, "data-scope"),
                             attribute(tag, "width") + "x" + attribute(tag, "height"),
                             attribute(tag, "data-decoded"),
                             colours.empty() ? 0 : std::stoul(colours)});
        }
        vesk::host::Raster r;
        std::vector<std::string> warnings;
        std::string error;
        EXPECT_TRUE(vesk::host::load_png(path(shot).string(), {}, r, warnings, error)) << error;
        size_t limit = 0;
        for (size_t i = 0; i + r.channels <= r.pixels.size(); i += r.channels)
            limit += r.pixels[i] == vesk::host::SCOPE_LIMIT_COLOUR[0] &&
                     r.pixels[i + 1] == vesk::host::SCOPE_LIMIT_COLOUR[1] &&
                     r.pixels[i + 2] == vesk::host::SCOPE_LIMIT_COLOUR[2];
        // The first pair's circle and line at least, drawn pixel for pixel.
        EXPECT_GT(limit, 600u) << shot;
        return found;
    }

    // Each scope decoded to its size on the page, with the shades of a histogram: a scope with
    // nothing counted has at most 8 colours, its background and graticule (scopes_test).
    static void expect_scopes_decoded(const std::vector<Scope> &scopes, size_t pairs) {
        ASSERT_EQ(scopes.size(), 2 * pairs);
        for (size_t i = 0; i < scopes.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(scopes[i].kind, i % 2 == 0 ? "vectorscope" : "waveform");
            EXPECT_EQ(scopes[i].decoded, scopes[i].size);
            EXPECT_GT(scopes[i].colours, 10u);
        }
    }
};

TEST_F(ReportCli, ABatchPageShowsWhatItsJsonSays) {
    write_png("grey.png", 48, 32, 0);
    write_png("noise.png", 64, 48, 1);
    write_png("more noise.png", 40, 60, 2);
    write_png("wide.png", 90, 20, 3);
    EXPECT_EQ(vesk("check grey.png noise.png 'more noise.png' wide.png --tolerance 1 --json "
                   "--report r.html -q"),
              1)
        << err;
    const std::vector<json> lines = json_lines(out);
    ASSERT_EQ(lines.size(), 5u) << out;
    const json &summary = lines.back();

    const Dom dom = parse_dom(browse("r.html", "shot.png"));
    expect_rendered("shot.png");
    // Each failing input has its scopes beside its picture; the one that passes has none.
    const size_t failing = summary["failing"];
    EXPECT_GT(failing, 0u);
    expect_scopes_decoded(scopes_shown("r.html", "shot.png"), failing);
    EXPECT_EQ(dom.verdict, "fail");
    EXPECT_EQ(dom.verdict, summary["verdict"]);
    for (const char *name : {"inputs", "failing", "unusable", "unsafe_pixels", "pixels"})
        expect_count(dom.summary, name, summary[name]);
    expect_share(dom.summary, summary["unsafe_pixels"], summary["pixels"]);
    expect_seconds(dom.summary, summary["seconds"]);
    EXPECT_NE(slurp(path("dom.html")).find(">Check took</th>"), std::string::npos);
    EXPECT_EQ(std::stod(dom.summary.at("tolerance").value), 1.0);

    ASSERT_EQ(dom.items.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        expect_input_as_line(dom.items[i], lines[i]);
        EXPECT_EQ(dom.items[i].second.at("verdict").text, lines[i]["verdict"]);
    }
    // The plot has a bar for each input, the largest share first, as its line says.
    std::map<std::string, json> line_of;
    for (size_t i = 0; i < 4; i++)
        line_of[lines[i]["file"]] = lines[i];
    ASSERT_EQ(dom.plot["labels"].size(), 4u);
    ASSERT_EQ(dom.plot["y"].size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        const json &line = line_of.at(dom.plot["labels"][i]);
        expect_share({{"unsafe_share", {dom.plot["y"][i].dump(), ""}}}, line["unsafe_pixels"],
                     line["pixels"]);
        if (i > 0) {
            EXPECT_GE(dom.plot["y"][i - 1].get<double>(), dom.plot["y"][i].get<double>());
        }
    }
    // The table lists every input as its JSON line does.
    ASSERT_EQ(dom.rows.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        expect_input_as_line(dom.rows[i], lines[i]);
    }
    EXPECT_EQ(lines[0]["verdict"], "pass"); // the fixture has both verdicts
    EXPECT_EQ(dom.plot["tolerance"], 1.0);
    EXPECT_TRUE(dom.plotted);
}

TEST_F(ReportCli, AClipPageShowsWhatItsJsonSays) {
    const uint32_t frames = 6;
    write_clip("clip.mkv", frames);
    EXPECT_EQ(vesk("check clip.mkv --json --report clip.html -q"), 1) << err;
    const std::vector<json> lines = json_lines_but_events(out);
    ASSERT_EQ(lines.size(), frames + 1) << out;
    const json &summary = lines.back();
    std::vector<json> events;
    for (const json &j : json_lines(out))
        if (j["type"] == "event")
            events.push_back(j);

    const Dom dom = parse_dom(browse("clip.html", "shot.png"));
    expect_rendered("shot.png");
    // The worst frame alone has its scopes.
    expect_scopes_decoded(scopes_shown("clip.html", "shot.png"), 1);
    EXPECT_EQ(dom.verdict, "fail");
    EXPECT_EQ(dom.verdict, summary["verdict"]);
    expect_count(dom.summary, "frames", summary["inputs"]); // a clip's inputs are its frames
    for (const char *name : {"failing", "unusable", "unsafe_pixels", "pixels"})
        expect_count(dom.summary, name, summary[name]);
    expect_share(dom.summary, summary["unsafe_pixels"], summary["pixels"]);
    expect_seconds(dom.summary, summary["seconds"]);
    EXPECT_EQ(dom.summary.at("worst_frame").value, summary["worst"]["frame"].dump());
    // The clip's facts, the colours as read among them, and where its timecodes count from.
    ASSERT_TRUE(dom.facts.count("colour"));
    EXPECT_EQ(dom.facts.at("colour").value, summary["colour"]);
    EXPECT_EQ(dom.facts.at("codec").value, "ffv1");
    EXPECT_EQ(dom.facts.at("size").value, "64x48");
    EXPECT_EQ(dom.facts.at("rate").value, "25/1");
    EXPECT_EQ(dom.facts.at("rate").text, "25 fps");
    EXPECT_NEAR(std::stod(dom.facts.at("duration").value), frames / 25.0, 0.05);
    EXPECT_EQ(dom.facts.at("start_timecode").value, summary["start_timecode"]);
    EXPECT_EQ(dom.facts.at("start_timecode").text, "00:00:00:00");
    EXPECT_EQ(dom.facts.at("timecode_tagged").value, summary["timecode_tagged"].dump());
    EXPECT_FALSE(dom.facts.at("container").value.empty());
    EXPECT_NE(dom.facts.at("colour_tags").text.find("matrix "), std::string::npos);
    expect_events_as_lines(dom, events);

    // Fewer frames than the page shows: each has its card, the event's worst first, then
    // the others worst first.
    ASSERT_EQ(dom.items.size(), frames);
    std::set<int64_t> seen;
    uint64_t before = UINT64_MAX;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(attribute(dom.items[0].first, "data-frame"), events[0]["worst_frame"].dump());
    EXPECT_EQ(attribute(dom.items[0].first, "data-event"), "1");
    for (const auto &[tag, f] : dom.items) {
        const int64_t index = std::stoll(attribute(tag, "data-frame"));
        SCOPED_TRACE(index);
        ASSERT_GE(index, 0);
        ASSERT_LT(index, int64_t(frames));
        seen.insert(index);
        const json &line = lines[size_t(index)];
        EXPECT_EQ(attribute(tag, "data-file"), "clip.mkv");
        expect_count(f, "unsafe_pixels", line["unsafe_pixels"]);
        expect_count(f, "pixels", line["pixels"]);
        EXPECT_EQ(std::stod(f.at("time").value), line["time"].get<double>());
        EXPECT_EQ(f.at("verdict").value, line["verdict"]);
        const uint64_t unsafe = line["unsafe_pixels"];
        EXPECT_LE(unsafe, before);
        before = unsafe;
    }
    EXPECT_EQ(seen.size(), frames);
    EXPECT_TRUE(dom.plotted);
    ASSERT_EQ(dom.plot["y"].size(), frames);
    for (uint32_t i = 0; i < frames; i++) {
        EXPECT_EQ(dom.plot["x"][i], i);
        expect_share({{"unsafe_share", {dom.plot["y"][i].dump(), ""}}}, lines[i]["unsafe_pixels"],
                     lines[i]["pixels"]);
    }
}

TEST_F(ReportCli, AOneFrameFlashAfterALongTitleCardHasItsPicture) {
    // Twenty frames of noise, then grey, a frame with two rows of noise, grey again: the
    // twelve worst frames are all the card's, and the flash is an event of its own.
    std::vector<Bytes> pictures;
    for (uint32_t i = 0; i < 20; i++)
        pictures.push_back(picture(64, 48, i + 1));
    for (uint32_t i = 0; i < 3; i++)
        pictures.push_back(picture(64, 48, 0));
    pictures.push_back(picture(64, 48, 99, 2));
    pictures.push_back(picture(64, 48, 0));
    write_clip("flash.mkv", pictures);
    EXPECT_EQ(vesk("check flash.mkv --json --report flash.html -q"), 1) << err;
    std::vector<json> events;
    for (const json &j : json_lines(out))
        if (j["type"] == "event")
            events.push_back(j);
    ASSERT_EQ(events.size(), 2u) << out;
    EXPECT_EQ(events[1]["first_frame"], 23);
    EXPECT_EQ(events[1]["frames"], 1);

    const Dom dom = parse_dom(browse("flash.html", "shot.png"));
    expect_events_as_lines(dom, events);
    // The flash's card, with its picture and the places it points at, comes second.
    ASSERT_GE(dom.items.size(), 2u);
    EXPECT_EQ(attribute(dom.items[1].first, "data-frame"), "23");
    EXPECT_EQ(attribute(dom.items[1].first, "data-event"), "2");
    const std::string html = slurp(path("dom.html"));
    const size_t card = html.find("data-frame=\"23\" data-event=\"2\"");
    ASSERT_NE(card, std::string::npos);
    const std::string part = html.substr(card, html.find("</article>", card) - card);
    EXPECT_NE(part.find("<img src=\"data:image/png;base64,"), std::string::npos);
    EXPECT_NE(part.find("data-place=\""), std::string::npos);
    // Beyond the events' worst frames, the twelve worst others, all of the title card.
    EXPECT_EQ(dom.items.size(), 2 + 12u);
    // The plot shades both events.
    EXPECT_EQ(dom.plot["events"], json::parse("[[0,19],[23,23]]"));
    EXPECT_TRUE(dom.plotted);
}

// The pictures of the page, in its order: each card's file and its size as shown.
std::vector<std::pair<std::string, std::string>> pictures_in(const std::string &html) {
    std::vector<std::pair<std::string, std::string>> found;
    const std::string card = "<article class=\"item";
    for (size_t at = html.find(card); at != std::string::npos; at = html.find(card, at + 1)) {
        const std::string tag = html.substr(at, html.find('>', at) - at);
        const size_t img = html.find("<img ", at);
        const std::string picture = html.substr(img, html.find('>', img) - img);
        found.emplace_back(attribute(tag, "data-file"),
                           attribute(picture, "width") + "x" + attribute(picture, "height"));
    }
    return found;
}

TEST_F(ReportCli, ALargeBatchShowsItsWorstPicturesAndTabulatesEveryInput) {
    // 80 small pictures, unsafe over a varying number of rows; some fail.
    const size_t n = 80;
    std::vector<std::string> names;
    std::string args;
    for (size_t i = 0; i < n; i++) {
        names.push_back("in" + std::to_string(i) + ".png");
        write_png(names.back(), 48, 36, uint32_t(i + 1), uint32_t(i * 7 % 37));
        args += " " + names.back();
    }
    EXPECT_EQ(vesk("check" + args + " --jobs 4 --tolerance 5 --json --report r.html -q"), 1) << err;
    const std::vector<json> lines = json_lines(out);
    ASSERT_EQ(lines.size(), n + 1) << out;

    // Worst first by unsafe share, ties in the order given: the worst inputs, or every failing
    // one when more fail.
    std::vector<size_t> order(n);
    size_t failing = 0;
    for (size_t i = 0; i < n; i++) {
        order[i] = i;
        failing += lines[i]["verdict"] == "fail";
    }
    auto share = [&](size_t i) {
        return lines[i]["unsafe_pixels"].get<double>() / lines[i]["pixels"].get<double>();
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return share(a) > share(b); });
    order.resize(std::clamp<size_t>(failing, 24, 60));
    ASSERT_GT(failing, 0u);
    std::vector<std::pair<std::string, std::string>> expected;
    for (size_t i : order)
        expected.emplace_back(names[i], "288x216"); // 48 x 36 enlarged six times

    const std::string html = slurp(path("r.html"));
    EXPECT_EQ(pictures_in(html), expected);
    size_t pictures = 0;
    for (size_t at = html.find("data:image/png"); at != std::string::npos;
         at = html.find("data:image/png", at + 1))
        pictures++;
    // The pictures kept, and the two scopes of each failing one, which all are among them.
    EXPECT_EQ(pictures, order.size() + 2 * failing);
    EXPECT_NE(
        html.find("The pictures of " + std::to_string(n - order.size()) + " inputs are left out"),
        std::string::npos);

    const Dom dom = parse_dom(html);
    ASSERT_EQ(dom.rows.size(), n);
    for (size_t i = 0; i < n; i++) {
        SCOPED_TRACE(i);
        const auto &[tag, f] = dom.rows[i];
        EXPECT_EQ(attribute(tag, "data-file"), names[i]);
        expect_count(f, "unsafe_pixels", lines[i]["unsafe_pixels"]);
        EXPECT_EQ(f.at("verdict").value, lines[i]["verdict"]);
    }
}

TEST_F(ReportCli, ABatchPageFitsAPhoneAndPrintsEachPartWhole) {
    // Cards over several printed sheets, and a long name with separators.
    const std::string long_name = "reel_02/camera-A_take_0001_final-grade.png";
    fs::create_directories(path("reel_02"));
    write_png(long_name, 64, 48, 99, 2);
    std::vector<std::string> names;
    std::string args = " " + long_name;
    for (uint32_t i = 0; i < 13; i++) {
        names.push_back("take" + std::to_string(10 + i) + ".png");
        write_png(names.back(), 64, 48, i + 1, i % 4 == 0 ? 48 : i);
        args += " " + names.back();
    }
    EXPECT_EQ(vesk("check" + args + " --tolerance 1 --json --report r.html -q"), 1) << err;
    const std::vector<json> lines = json_lines(out);
    ASSERT_EQ(lines.size(), names.size() + 2) << out;

    // At a phone's width the page never scrolls sideways; the table may, within itself, and a
    // name breaks only after a separator, its column not squeezed to a few letters.
    std::string page = slurp(path("r.html"));
    const std::string probe = R"(<script>
(function () {
  var d = document.documentElement, cell = document.querySelector('#inputs tbody td');
  d.setAttribute('data-overflow', String(d.scrollWidth - d.clientWidth));
  d.setAttribute('data-name-width', String(Math.round(cell.getBoundingClientRect().width)));
  var breaks = '', top = null, before = '';
  var w = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
  for (var n = w.nextNode(); n; n = w.nextNode())
    for (var i = 0; i < n.length; i++) {
      var r = document.createRange(); r.setStart(n, i); r.setEnd(n, i + 1);
      var t = r.getBoundingClientRect().top;
      if (top !== null && t > top + 2) breaks += before;
      top = t; before = n.data[i];
    }
  d.setAttribute('data-breaks', breaks);
})();
</script></body>)";
    page.replace(page.rfind("</body>"), 7, probe);
    std::ofstream(path("probe.html")) << page;
    const std::string dom = browse("probe.html", "phone.png", "390,1200");
    size_t at = 0;
    EXPECT_EQ(between(dom, at, "data-overflow=\"", "\""), "0");
    at = 0;
    EXPECT_GE(std::stoi(between(dom, at, "data-name-width=\"", "\"")), 100);
    at = 0;
    const std::string breaks = between(dom, at, "data-breaks=\"", "\"");
    EXPECT_FALSE(breaks.empty()); // the name is longer than its column
    EXPECT_EQ(breaks.find_first_not_of("/_-."), std::string::npos) << breaks;

    // Printed, the plot stays with its title (its axis is text in the PDF), and each card's
    // name with its figures and its picture; the cards take more than one sheet.
    const PrintedText text = print("r.html", "r.pdf");
    ASSERT_GE(text.pages.size(), 3u);
    // Each title and its plot's axis end a line of their own, as the chart draws them.
    const size_t plot = text.find("Unsafe pixels of each input");
    ASSERT_NE(plot, 0u);
    EXPECT_EQ(text.find("unsafe pixels (%, log scale)", plot), plot);
    const std::vector<size_t> picture_pages = image_pages("r.pdf", 64, 48); // each card's
    ASSERT_EQ(picture_pages.size(), names.size() + 1);
    // The cards come after the plot and before the table, so a name's first page after the
    // pictures' title is its card's.
    const size_t cards = text.find("Each input, in the order given", plot);
    ASSERT_NE(cards, 0u);
    EXPECT_EQ(picture_pages[0], cards); // the pictures' title stays with the first of them
    std::set<size_t> card_pages;
    for (size_t i = 0; i < names.size(); i++) {
        SCOPED_TRACE(names[i]);
        const json &line = lines[i + 1];
        // (pdftotext reads the narrow no-break space between groups of digits as a space)
        const std::string figures = "unsafe · " + line["unsafe_pixels"].dump() + " of 3 072";
        // The card's name and figures on one sheet (the plot's labels name the inputs too, and
        // may share the pictures' first sheet).
        size_t page = text.find(names[i], cards);
        while (page != 0 && text.pages[page - 1].find(figures) == std::string::npos)
            page = text.find(names[i], page + 1);
        ASSERT_NE(page, 0u) << figures;
        EXPECT_EQ(picture_pages[i + 1], page);
        card_pages.insert(page);
    }
    EXPECT_GT(card_pages.size(), 1u);
}

// The line of a command's text output that begins so; "" when none does.
std::string text_line(const std::string &text, const std::string &start) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(start, 0) == 0)
            return line;
    return "";
}

std::string two_places(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

std::string one_place(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// A line's peaks as the text gives them: "; peaks 121.34/64.20 IRE".
std::string peaks_words(const json &line) {
    return "; peaks " + two_places(line["composite_peak_ire"]) + "/" +
           two_places(line["chroma_peak_ire"]) + " IRE";
}

// The peaks the page shows (a card, a row of a table) are the JSON line's, in its value and,
// to the same two places as the text, in its words; none where the line has none.
void expect_peaks(const Fields &f, const json &line) {
    for (const char *key : {"composite_peak_ire", "chroma_peak_ire"}) {
        SCOPED_TRACE(key);
        if (line[key].is_null()) {
            EXPECT_FALSE(f.count(key));
            continue;
        }
        ASSERT_TRUE(f.count(key));
        EXPECT_EQ(std::stod(f.at(key).value), line[key].get<double>());
        EXPECT_EQ(f.at(key).text, two_places(line[key]));
    }
}

// A level's lowest and highest on the page (under "rgb_gamut.low"...), as the JSON has them
// and to the text's one place.
void expect_range(const Fields &f, const std::string &key, double low, double high) {
    for (const auto &[end, v] : {std::pair{".low", low}, std::pair{".high", high}}) {
        SCOPED_TRACE(key + end);
        ASSERT_TRUE(f.count(key + end));
        EXPECT_EQ(std::stod(f.at(key + end).value), v);
        EXPECT_EQ(f.at(key + end).text, one_place(v));
    }
}

// A clip with a start timecode, two events and a lone unsafe pixel; a super-white clip checked
// with --levels; a folder of pictures that fail by little: for each, the JSON lines, the text
// and the page say the same of every event (its in and out timecodes, its checks, its peaks),
// of every frame or input the page shows, and of the checks over all, peaks in IRE to the
// text's two places. The clip's page prints with its two charts on one sheet and no card split.
TEST_F(ReportCli, TheLinesTheTextAndThePageSayTheSameInTimecodeAndIre) {
    // Grey, noise over a few rows (the first event), grey, one yellow pixel (the second).
    std::vector<Bytes> frames;
    for (uint32_t i = 0; i < 10; i++)
        frames.push_back(picture(64, 48, i >= 3 && i <= 5 ? i : 0, 6));
    Bytes &lone = frames[8];
    const size_t at = (size_t(20) * 64 + 41) * 3;
    lone[at] = 255, lone[at + 1] = 255, lone[at + 2] = 0;
    write_clip("tc.mkv", frames, "-metadata:s:v timecode=01:00:00:00");
    const std::string white =
        "cd '" + dir_.string() +
        "' && ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
        "color=c=white:s=64x48:r=25 -frames:v 4 -c:v ffv1 -vf lutyuv=y=254 -pix_fmt yuv420p "
        "white.mkv";
    ASSERT_EQ(std::system(white.c_str()), 0);
    fs::create_directories(path("stills"));
    for (uint32_t i = 0; i < 4; i++) {
        // One, two, three unsafe pixels; the last has none.
        Bytes p = picture(64, 48, 0);
        for (uint32_t k = 0; k < 3 - i && i < 3; k++) {
            const size_t at = (size_t(5 + 9 * k) * 64 + 7 + 11 * i) * 3;
            p[at] = 255, p[at + 1] = uint8_t(40 * k), p[at + 2] = 255;
        }
        vesk::host::Raster r{64, 48, 3, p};
        std::string error;
        ASSERT_TRUE(
            vesk::host::save_png(path("stills/s" + std::to_string(i) + ".png").string(), r, error))
            << error;
    }

    struct Case {
        const char *args;
        bool video;
        size_t events;
        bool levels;
    };
    const Case cases[] = {
        {"tc.mkv", true, 2, false},
        {"white.mkv --levels --tolerance 1", true, 1, true},
        {"stills/s0.png stills/s1.png stills/s2.png stills/s3.png", false, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        ASSERT_EQ(vesk(std::string("check ") + c.args + " -q"), 1) << err;
        const std::string text = out;
        ASSERT_EQ(vesk(std::string("check ") + c.args + " --json -q --report r.html"), 1) << err;
        std::vector<json> events, results;
        for (const json &j : json_lines(out))
            (j["type"] == "event" ? events : results).push_back(j);
        const json summary = results.back();
        results.pop_back();
        ASSERT_EQ(events.size(), c.events) << out;
        const Dom dom = parse_dom(browse("r.html", "shot.png"));
        EXPECT_TRUE(dom.plotted);

        // Every event: its timecodes, checks and peaks, in each form.
        expect_events_as_lines(dom, events);
        for (size_t i = 0; i < events.size(); i++) {
            SCOPED_TRACE("event " + std::to_string(i + 1));
            const json &e = events[i];
            const Fields &f = dom.events[i];
            const std::string said = text_line(text, e["file"].get<std::string>() + " event " +
                                                         std::to_string(i + 1) + " of ");
            ASSERT_FALSE(said.empty()) << text;
            // A one-frame event gives the one timecode.
            const std::string in = e["first_timecode"], out = e["last_timecode"];
            EXPECT_NE(said.find(e["frames"] == 1 ? ", " + in + ")" : in + " to " + out),
                      std::string::npos)
                << said;
            EXPECT_EQ(f.at("first_timecode").text, e["first_timecode"]);
            EXPECT_EQ(f.at("last_timecode").text, e["last_timecode"]);
            expect_peaks(f, e);
            EXPECT_EQ(said.find("; peaks ") != std::string::npos,
                      !e["composite_peak_ire"].is_null());
            if (!e["composite_peak_ire"].is_null()) {
                EXPECT_NE(said.find(peaks_words(e)), std::string::npos) << said;
            }
            std::string keys;
            for (const json &k : e["failed_checks"]) {
                if (!keys.empty())
                    keys += ',';
                keys += k.get<std::string>();
            }
            EXPECT_EQ(f.at("failed_checks").value, keys);
            if (c.levels) {
                // The lowest and highest of its failing frames' levels.
                double low = 1e9, high = -1e9;
                for (const json &r : results)
                    if (r["frame"] >= e["first_frame"] && r["frame"] <= e["last_frame"] &&
                        r["verdict"] == "fail") {
                        low = std::min(low, r["rgb_gamut"]["low"].get<double>());
                        high = std::max(high, r["rgb_gamut"]["high"].get<double>());
                    }
                expect_range(f, "rgb_gamut", low, high);
                EXPECT_NE(said.find("failing RGB gamut, luma range"), std::string::npos) << said;
            }
        }
        if (c.video) {
            EXPECT_EQ(dom.facts.at("start_timecode").value, summary["start_timecode"]);
        }
        if (c.levels) {
            // The verdict's reason counts the failing of each check, as the text's summary.
            const std::string counts = "(composite " + summary["composite_failing"].dump() +
                                       ", RGB gamut " + summary["rgb_gamut_failing"].dump() +
                                       ", luma range " + summary["luma_range_failing"].dump() + ")";
            EXPECT_NE(text.find(summary["failing"].dump() + " failing " + counts),
                      std::string::npos)
                << text;
            EXPECT_NE(
                slurp(path("dom.html")).find("fail a check by the tolerance of 1 % " + counts),
                std::string::npos);
        }
        if (std::string(c.args) == "tc.mkv") {
            EXPECT_EQ(summary["start_timecode"], "01:00:00:00");
            EXPECT_EQ(events[0]["first_timecode"], "01:00:00:03");
            EXPECT_EQ(events[1]["first_timecode"], "01:00:00:08");
            EXPECT_EQ(events[1]["frames"], 1);
        }

        // Every card: the peaks and levels of its frame or input, as its line and its text.
        ASSERT_FALSE(dom.items.empty());
        for (const auto &[tag, f] : dom.items) {
            const std::string file = attribute(tag, "data-file");
            const std::string frame = attribute(tag, "data-frame");
            SCOPED_TRACE(file + " " + frame);
            const auto line = std::find_if(results.begin(), results.end(), [&](const json &r) {
                return r["file"] == file && (frame.empty() || r["frame"].dump() == frame);
            });
            ASSERT_NE(line, results.end());
            expect_peaks(f, *line);
            const std::string said =
                text_line(text, frame.empty() ? file + ":" : file + " frame " + frame + " (");
            ASSERT_FALSE(said.empty()) << text;
            if (!(*line)["composite_peak_ire"].is_null()) {
                EXPECT_NE(said.find(peaks_words(*line)), std::string::npos) << said;
            } else {
                EXPECT_NE(said.find("; peaks within the limits"), std::string::npos) << said;
            }
            if (c.levels) {
                const json &rgb = (*line)["rgb_gamut"];
                expect_range(f, "rgb_gamut", rgb["low"], rgb["high"]);
                expect_range(f, "luma_range", (*line)["luma_range"]["low"],
                             (*line)["luma_range"]["high"]);
                EXPECT_EQ(f.at("rgb_gamut.verdict").value, rgb["verdict"]);
                EXPECT_NE(said.find("(R'G'B' from " + one_place(rgb["low"]) + " to " +
                                    one_place(rgb["high"]) + " %)"),
                          std::string::npos)
                    << said;
            }
        }
        // A batch's table too, a row for each input.
        for (const auto &[tag, f] : dom.rows) {
            const std::string file = attribute(tag, "data-file");
            SCOPED_TRACE(file);
            const auto line = std::find_if(results.begin(), results.end(),
                                           [&](const json &r) { return r["file"] == file; });
            ASSERT_NE(line, results.end());
            expect_peaks(f, *line);
        }
        EXPECT_EQ(dom.rows.size(), c.video ? 0u : results.size());

        // The checks: each one's failing count as the summary, the most met as the largest of
        // the lines.
        ASSERT_TRUE(dom.checks.count("composite"));
        expect_count(dom.checks.at("composite"), "composite_failing", summary["composite_failing"]);
        json most = {{"composite_peak_ire", nullptr}, {"chroma_peak_ire", nullptr}};
        double rgb_high = -1e9, luma_high = -1e9;
        for (const json &r : results) {
            for (const char *key : {"composite_peak_ire", "chroma_peak_ire"})
                if (!r[key].is_null() && (most[key].is_null() || r[key] > most[key]))
                    most[key] = r[key];
            if (c.levels) {
                rgb_high = std::max(rgb_high, r["rgb_gamut"]["high"].get<double>());
                luma_high = std::max(luma_high, r["luma_range"]["high"].get<double>());
            }
        }
        expect_peaks(dom.checks.at("composite"), most);
        EXPECT_EQ(dom.checks.count("rgb_gamut"), c.levels ? 1u : 0u);
        if (c.levels) {
            expect_count(dom.checks.at("rgb_gamut"), "rgb_gamut_failing",
                         summary["rgb_gamut_failing"]);
            expect_count(dom.checks.at("luma_range"), "luma_range_failing",
                         summary["luma_range_failing"]);
            EXPECT_EQ(std::stod(dom.checks.at("rgb_gamut").at("rgb_gamut.high").value), rgb_high);
            EXPECT_EQ(std::stod(dom.checks.at("luma_range").at("luma_range.high").value),
                      luma_high);
        }
        if (!c.video) {
            // The stills: RGB pixels, whose levels hold by construction, say so.
            ASSERT_EQ(vesk(std::string("check ") + c.args + " -q --levels --report r.html"), 1);
            const Dom levels = parse_dom(slurp(path("r.html")));
            ASSERT_TRUE(levels.checks.count("levels"));
            EXPECT_EQ(levels.checks.at("levels").at("levels_note").text,
                      "RGB pixels: the RGB gamut and luma range hold by construction");
            continue;
        }

        // The plot's peaks are each frame's, as its line gives them, and it marks the frames
        // that fail by any check.
        ASSERT_EQ(dom.plot["composite"].size(), results.size());
        for (size_t i = 0; i < results.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(dom.plot["composite"][i], results[i]["composite_peak_ire"]);
            EXPECT_EQ(dom.plot["chroma"][i], results[i]["chroma_peak_ire"]);
            EXPECT_EQ(dom.plot["checks"][i] != 0, results[i]["verdict"] == "fail");
        }
        EXPECT_EQ(dom.plot["levels"], c.levels);

        if (std::string(c.args) != "tc.mkv")
            continue;
        // The lone pixel's frame is ringed where it is.
        const std::string html = slurp(path("dom.html"));
        EXPECT_NE(html.find("data-place=\"41,20\""), std::string::npos);
        // Printed: both charts on the sheet of their titles, and each card whole on its sheet.
        const PrintedText printed = print("r.html", "r.pdf");
        const size_t plot = printed.find("Unsafe pixels of each frame");
        ASSERT_NE(plot, 0u);
        EXPECT_EQ(printed.find("Peaks of each frame", plot), plot);
        EXPECT_EQ(printed.find("peak (IRE)", plot), plot);
        const std::vector<size_t> pictures = image_pages("r.pdf", 64, 48);
        ASSERT_EQ(pictures.size(), dom.items.size());
        const size_t cards = printed.find("The worst frame of each event", plot);
        ASSERT_NE(cards, 0u);
        for (size_t i = 0; i < dom.items.size(); i++) {
            const std::string frame = attribute(dom.items[i].first, "data-frame");
            SCOPED_TRACE(frame);
            const json &line = results[std::stoul(frame)];
            const std::string figures = "unsafe · " + line["unsafe_pixels"].dump() + " of 3 072";
            size_t page = printed.find("frame " + frame + "\n", cards);
            while (page != 0 && printed.pages[page - 1].find(figures) == std::string::npos)
                page = printed.find("frame " + frame + "\n", page + 1);
            ASSERT_NE(page, 0u) << figures;
            EXPECT_EQ(pictures[i], page);
        }
    }
}

TEST_F(ReportCli, ASingleImageHasALargerPictureThanABatchCard) {
    // Noise fills 40 of 600 rows here and the whole of the small picture. The wide one is still
    // expected first in the batch, so the order given is kept.
    write_png("wide.png", 1200, 600, 5, 40);
    write_png("small.png", 40, 30, 6);
    struct Case {
        const char *args;
        std::vector<std::pair<std::string, std::string>> pictures;
    };
    // Alone, a picture is 960 wide: 1200 x 600 shrinks to 960 x 480 and 40 x 30 grows 24 times to
    // 960 x 720. In a batch both become 320 wide, the small one growing 8 times.
    const std::vector<Case> cases = {
        {"check wide.png", {{"wide.png", "960x480"}}},
        {"check small.png", {{"small.png", "960x720"}}},
        {"check wide.png small.png", {{"wide.png", "320x160"}, {"small.png", "320x240"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(vesk(std::string(c.args) + " --report r.html -q"), 1) << err;
        EXPECT_EQ(pictures_in(slurp(path("r.html"))), c.pictures);
    }
}

TEST_F(ReportCli, AReportThatCannotBeWrittenIsRefusedBeforeTheWork) {
    write_png("a.png", 16, 16, 1);
    // A real picture under a report's extension: it is accepted as an input and as a report name,
    // so the clash between the two is what gets refused.
    fs::copy_file(path("a.png"), path("a.html"));
    fs::create_directories(path("folder.html"));
    struct Case {
        const char *args, *message;
    };
    const std::vector<Case> cases = {
        {"check a.png --report r.txt", "r.txt: unknown report extension (use .html or .htm)"},
        {"check a.png --report missing/r.html", "missing/r.html: folder missing"},
        {"check a.html --report a.html", "a.html: the report would overwrite the input"},
        {"check a.png a.html --report a.html", "a.html: the report would overwrite the input"},
        {"check a.png --report folder.html", "folder.html: is a folder"},
        {"run a.png -o b.png --report r.html", "--report is written by vesk check"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        // Status 2 for each case, with --json so that any result that had been worked out would
        // appear in the output.
        EXPECT_EQ(vesk(std::string(c.args) + " --json"), 2) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // Refused before the work: no result line, only the error.
        EXPECT_EQ(out.find("unsafe_pixels"), std::string::npos) << out;
    }
    // Neither the report nor the output of the refused run may exist, not even empty.
    EXPECT_FALSE(fs::exists(path("r.html")));
    EXPECT_FALSE(fs::exists(path("b.png")));
}

TEST_F(ReportCli, AReportIsWrittenWholeOrNotAtAll) {
    std::ofstream(path("r.html")) << "the report before";
    std::ofstream(path("broken.png")) << "not a picture";
    EXPECT_EQ(vesk("check broken.png --report r.html"), 2);
    // The input could not be read, so there is nothing to report, and the earlier page must
    // survive byte for byte.
    EXPECT_EQ(slurp(path("r.html")), "the report before");

    // Seed 0 gives plain grey, which passes, so status 0 also shows that writing the report does
    // not change the verdict.
    write_png("a.png", 16, 16, 0);
    EXPECT_EQ(vesk("check a.png --report r.html"), 0) << err;
    const std::string page = slurp(path("r.html"));
    // rfind with position 0 can match only at the very start. Together with the closing tag below
    // it shows that the old text was replaced and the page is complete.
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.find("</html>"), std::string::npos);
    // Self-contained: nothing for the browser to fetch.
    for (const char *fetch : {"src=\"http", "href=\"http", "src=\"//", "@import", "url("})
        EXPECT_EQ(page.find(fetch), std::string::npos) << fetch;
    // Looks at the folder after both runs, so a temporary left by the failed one would be found as
    // well.
    for (const auto &e : fs::directory_iterator(dir_))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

} // namespace
