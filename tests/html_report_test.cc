// The report page without a browser: what it says of its inputs, how names are escaped, which
// frames of a video keep their pictures, and the pictures themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/report/html_report.h"
#include "host/report/report_picture.h"

namespace {

using namespace vesk::host;

// A tolerance as the option would give it: the number as %g prints it.
Tolerance percent(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    Tolerance t;
    EXPECT_TRUE(parse_tolerance(text, t)) << text;
    return t;
}

Outcome checked(const std::string &file, uint64_t unsafe, uint64_t pixels) {
    return {file, {}, 0, unsafe, pixels, "", {}};
}

Outcome frame(int64_t index, uint64_t unsafe, bool pictured) {
    Outcome it{"clip.mkv", index, index / 25.0, unsafe, 100, "", {}};
    if (pictured)
        it.picture = ReportPicture{1, 1, {1, 2, 3}, {}};
    return it;
}

// What a data-value attribute of the field holds on the page's verdict panel.
std::string verdict_of(const std::string &page) {
    // The three attributes are matched as one string, so their order and spacing in the page count
    // as well as their values.
    const std::string mark = "id=\"verdict\" data-field=\"verdict\" data-value=\"";
    const size_t at = page.find(mark);
    // No case expects an empty verdict, so a panel that is missing or written differently fails
    // the comparison.
    if (at == std::string::npos)
        return "";
    return page.substr(at + mark.size(), page.find('"', at + mark.size()) - at - mark.size());
}

// The value of each attribute name="..." at or after each mark, in page order.
std::vector<std::string> attributes_after(const std::string &page, const std::string &mark,
                                          const std::string &name) {
    std::vector<std::string> values;
    const std::string key = name + "=\"";
    for (size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at + 1)) {
        // The search for the attribute does not stop at the end of the tag. Each marked tag must
        // therefore carry the attribute itself, or the value of a later tag is taken in its place.
        const size_t f = page.find(key, at) + key.size();
        values.push_back(page.substr(f, page.find('"', f) - f));
    }
    return values;
}

// The frames whose cards the page shows, in their order on the page.
std::vector<int64_t> shown_frames(const std::string &page) {
    std::vector<int64_t> frames;
    // The class value is left open after "item", so cards that carry further class names are found
    // too.
    const std::string mark = "<article class=\"item";
    for (size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at + 1)) {
        const size_t f = page.find("data-frame=\"", at);
        // 12 is the length of data-frame=" with its opening quote. stoll reads the digits that
        // follow and stops at the closing quote.
        frames.push_back(std::stoll(page.substr(f + 12)));
    }
    return frames;
}

TEST(HtmlReport, TheVerdictFollowsTheToleranceAndWhatCouldNotBeChecked) {
    struct Case {
        const char *name;
        ReportKind kind;
        double tolerance;
        std::vector<Outcome> items;
        const char *verdict, *word, *words;
    };
    const Outcome unusable{"gone.png", {}, 0, {}, 0, "gone.png: No such file", {}};
    const std::vector<Case> cases = {
        {"a safe image",
         ReportKind::Image,
         0,
         {checked("a.png", 0, 100)},
         "pass",
         ">PASS<",
         "within the tolerance of 0 %"},
        {"an unsafe image",
         ReportKind::Image,
         0,
         {checked("a.png", 1, 100)},
         "fail",
         ">FAIL<",
         "more than the tolerance of 0 %"},
        {"within the tolerance",
         ReportKind::Image,
         1,
         {checked("a.png", 1, 100)},
         "pass",
         ">PASS<",
         "within the tolerance of 1 %"},
        {"a batch that passes",
         ReportKind::Batch,
         0,
         {checked("a.png", 0, 100), checked("b.png", 0, 100)},
         "pass",
         ">PASS<",
         "All 2 inputs are within the tolerance of 0 %"},
        {"a batch with one failing",
         ReportKind::Batch,
         0,
         {checked("a.png", 0, 100), checked("b.png", 3, 100)},
         "fail",
         ">FAIL<",
         "1 of 2 inputs have more unsafe pixels than the tolerance of 0 % allows"},
        {"nothing fails but one is not checked",
         ReportKind::Batch,
         0,
         {checked("a.png", 0, 100), unusable},
         "error",
         ">ERROR<",
         "1 could not be checked"},
        {"a failure outweighs what is not checked",
         ReportKind::Batch,
         0,
         {checked("a.png", 5, 100), unusable},
         "fail",
         ">FAIL<",
         "1 could not be checked"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HtmlReport report(
            {"r.html", c.kind, "a.png", Standard::Ntsc, false, {}, percent(c.tolerance)});
        Summary t;
        for (const Outcome &it : c.items) {
            report.add(it);
            t.add(it, percent(c.tolerance));
        }
        const std::string page = report.page(t);
        EXPECT_EQ(verdict_of(page), c.verdict);
        EXPECT_NE(page.find(c.word), std::string::npos);
        EXPECT_NE(page.find(c.words), std::string::npos);
    }
}

TEST(HtmlReport, NamesAreEscapedInTextAttributesAndThePlotData) {
    HtmlReport report({"r.html", ReportKind::Batch, "", Standard::Pal, false, {}, 0});
    report.add(checked("<b>&\"x.png", 3, 10));
    report.add(checked("</script><i>.png", 0, 10));
    report.add(checked("reel-1/shot_2.png", 0, 10));
    Summary t;
    t.inputs = 3;
    t.failing = 1;
    const std::string page = report.page(t);
    EXPECT_EQ(page.find("<b>&"), std::string::npos);
    EXPECT_EQ(page.find("<i>.png"), std::string::npos);
    EXPECT_EQ(page.find("</script><i>"), std::string::npos);
    EXPECT_NE(page.find("data-file=\"&lt;b&gt;&amp;&quot;x.png\""), std::string::npos);
    // Shown, a name may break after each separator, and only there.
    EXPECT_NE(page.find(">&lt;b&gt;&amp;&quot;x.<wbr>png<"), std::string::npos);
    EXPECT_NE(page.find(">reel-<wbr>1/<wbr>shot_<wbr>2.<wbr>png<"), std::string::npos);
    // The plot's data names the files too, where only an escaped '<' cannot end its script.
    const size_t data = page.find("id=\"plot-data\">");
    ASSERT_NE(data, std::string::npos);
    const std::string json = page.substr(data, page.find("</script>", data) - data);
    EXPECT_NE(json.find("\\u003c/script>\\u003ci>.png"), std::string::npos);
    EXPECT_NE(json.find("\\u003cb>&\\\"x.png"), std::string::npos);
}

TEST(HtmlReport, AVideoKeepsThePicturesOfItsWorstFramesAndOfItsFirstFailingOne) {
    // Frame 3 is the first to fail and one of the least bad, an event of its own; frames 10 to
    // 39 rise and fall, the second event.
    HtmlReport report(
        {"r.html", ReportKind::Video, "clip.mkv", Standard::Ntsc, false, {}, percent(1)});
    std::vector<uint64_t> unsafe(40, 0);
    unsafe[3] = 2;
    for (int64_t i = 10; i < 40; i++)
        unsafe[i] = 10 + uint64_t((i * 37) % 29);
    std::set<int64_t> asked;
    for (int64_t i = 0; i < 40; i++) {
        const bool failing = !passes(unsafe[i], 100, percent(1));
        const bool wanted = report.wants_picture(unsafe[i], 100, failing, i);
        if (wanted)
            asked.insert(i);
        report.add(frame(i, unsafe[i], wanted));
    }
    std::vector<int64_t> worst(40);
    for (int64_t i = 0; i < 40; i++)
        worst[i] = i;
    std::stable_sort(worst.begin(), worst.end(),
                     [&](int64_t a, int64_t b) { return unsafe[a] > unsafe[b]; });
    worst.resize(REPORT_WORST_FRAMES);
    // Each event's worst frame first, then the worst of the others; the first failing frame
    // is event 1's.
    std::vector<int64_t> expected = {3, worst[0]};
    expected.insert(expected.end(), worst.begin() + 1, worst.end());
    Summary t;
    t.inputs = 40;
    EXPECT_EQ(shown_frames(report.page(t)), expected);
    // Every frame shown was asked for its picture, and a frame that could not be among them
    // was not: the first 12 frames, and frame 3, are asked as they come.
    for (int64_t f : expected)
        EXPECT_TRUE(asked.count(f)) << f;
    EXPECT_LT(asked.size(), 40u);
}

// The frames of the page's cards that show an event's worst frame, in page order.
std::vector<std::string> event_cards(const std::string &page) {
    std::vector<std::string> events;
    const std::string mark = "<article class=\"item";
    for (size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at + 1)) {
        const std::string tag = page.substr(at, page.find('>', at) - at);
        const size_t e = tag.find("data-event=\"");
        if (e != std::string::npos)
            events.push_back(tag.substr(e + 12, tag.find('"', e + 12) - e - 12));
    }
    return events;
}

TEST(HtmlReport, EachEventShowsItsWorstFrameBeforeTheWorstOfTheOthers) {
    // A long title card over the tolerance, then a one-frame flash far less bad: the twelve
    // worst frames are all the card's, and the flash still has its picture.
    HtmlReport report(
        {"r.html", ReportKind::Video, "clip.mkv", Standard::Ntsc, false, {}, percent(1)});
    std::vector<uint64_t> unsafe(40, 0);
    for (int64_t i = 0; i < 30; i++)
        unsafe[size_t(i)] = 50;
    unsafe[35] = 2;
    std::set<int64_t> asked;
    for (int64_t i = 0; i < 40; i++) {
        const uint64_t u = unsafe[size_t(i)];
        const bool wanted = report.wants_picture(u, 100, !passes(u, 100, percent(1)), i);
        if (wanted)
            asked.insert(i);
        report.add(frame(i, u, wanted));
    }
    Summary t;
    t.inputs = 40;
    const std::string page = report.page(t);
    std::vector<int64_t> expected = {0, 35};
    for (int64_t i = 1; i < int64_t(REPORT_WORST_FRAMES); i++)
        expected.push_back(i);
    EXPECT_EQ(shown_frames(page), expected);
    EXPECT_EQ(event_cards(page), (std::vector<std::string>{"1", "2"}));
    // The card's other frames, no worse than its first, are not asked for theirs.
    EXPECT_EQ(asked.size(), REPORT_WORST_FRAMES + 1) << page;
    // The table lists both events, the plot shades them.
    EXPECT_NE(page.find("<tr class=\"fail\" data-event=\"2\">"), std::string::npos);
    EXPECT_NE(page.find("\"events\":[[0,29],[35,35]]"), std::string::npos);
}

TEST(HtmlReport, PastTheCapTheEventsWithTheWorstFramesKeepTheirPictures) {
    // One-frame events, each after a frame that passes, of shares that rise and fall.
    HtmlReport report(
        {"r.html", ReportKind::Video, "clip.mkv", Standard::Ntsc, false, {}, percent(1)});
    const size_t events = 2 * REPORT_EVENT_PICTURES + 7;
    std::vector<uint64_t> share(events);
    for (size_t k = 0; k < events; k++)
        share[k] = 2 + (k * 37) % 61;
    size_t pictured = 0;
    for (size_t k = 0; k < events; k++) {
        report.add(frame(int64_t(2 * k), 0, false));
        const bool wanted = report.wants_picture(share[k], 100, true, int64_t(2 * k + 1));
        pictured += wanted;
        report.add(frame(int64_t(2 * k + 1), share[k], wanted));
    }
    Summary t;
    t.inputs = 2 * events;
    const std::string page = report.page(t);
    std::vector<size_t> order(events);
    for (size_t k = 0; k < events; k++)
        order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return share[a] > share[b]; });
    order.resize(REPORT_EVENT_PICTURES);
    std::sort(order.begin(), order.end());
    std::vector<std::string> expected;
    for (size_t k : order)
        expected.push_back(std::to_string(k + 1));
    EXPECT_EQ(event_cards(page), expected);
    EXPECT_LT(pictured, events);
    EXPECT_NE(page.find("of " + std::to_string(events) + " events whose worst frame is worst"),
              std::string::npos);
    EXPECT_NE(page.find("data-event=\"" + std::to_string(events) + "\"><td"), std::string::npos);
}

// Each card's opening tag with whether it holds both scopes, in page order.
std::vector<std::pair<std::string, bool>> cards_with_scopes(const std::string &page) {
    std::vector<std::pair<std::string, bool>> cards;
    const std::string mark = "<article class=\"item";
    for (size_t at = page.find(mark); at != std::string::npos;) {
        const size_t next = page.find(mark, at + 1);
        const std::string card = page.substr(at, next == std::string::npos ? next : next - at);
        const bool scopes = card.find("data-scope=\"vectorscope\"") != std::string::npos &&
                            card.find("data-scope=\"waveform\"") != std::string::npos;
        cards.push_back({card.substr(0, card.find('>')), scopes});
        at = next;
    }
    return cards;
}

TEST(HtmlReport, ScopesGoBesideTheWorstFramesOfAVideoAndOfEachEventAndEachFailingInput) {
    const uint32_t w = 8, h = 6;
    std::vector<uint8_t> pixels(size_t(w) * h * 3, 100), marks(size_t(w) * h * 4, 0);
    pixels[0] = 255;
    marks[3] = 255;
    const RasterView image(w, h, 3, pixels.data(), pixels.size());
    const RasterView marked(w, h, 4, marks.data(), marks.size());
    Summary t;
    {
        // Scopes are made only for a frame worse than any kept so far, and stay with the worst
        // (the first of the largest share) alone.
        HtmlReport report(
            {"r.html", ReportKind::Video, "clip.mkv", Standard::Ntsc, false, {}, percent(0)});
        const std::vector<uint64_t> unsafe = {1, 5, 3, 9, 2, 9};
        std::vector<int64_t> made;
        for (size_t i = 0; i < unsafe.size(); i++) {
            Outcome it{"clip.mkv", int64_t(i), i / 25.0, unsafe[i], w * h, "", {}};
            it.picture = report.picture_of(image, marked, unsafe[i], true);
            ASSERT_TRUE(it.picture);
            if (it.picture->scopes)
                made.push_back(int64_t(i));
            report.add(std::move(it));
        }
        EXPECT_EQ(made, (std::vector<int64_t>{0, 1, 3}));
        t.inputs = unsafe.size();
        const auto cards = cards_with_scopes(report.page(t));
        ASSERT_EQ(cards.size(), unsafe.size());
        for (const auto &[tag, scopes] : cards)
            EXPECT_EQ(scopes, tag.find("data-frame=\"3\"") != std::string::npos) << tag;
    }
    {
        // Frames given by their index: the worst frame of each event has its scopes too, made
        // while it may be that worst; the events are 0-1, 3, 5-6 and 8.
        HtmlReport report(
            {"r.html", ReportKind::Video, "clip.mkv", Standard::Ntsc, false, {}, percent(0)});
        const std::vector<uint64_t> unsafe = {1, 5, 0, 3, 0, 9, 2, 0, 4};
        std::vector<int64_t> made;
        for (size_t i = 0; i < unsafe.size(); i++) {
            Outcome it{"clip.mkv", int64_t(i), i / 25.0, unsafe[i], w * h, "", {}};
            it.picture = report.picture_of(image, marked, unsafe[i], unsafe[i] > 0, int64_t(i));
            if (it.picture && it.picture->scopes)
                made.push_back(int64_t(i));
            report.add(std::move(it));
        }
        EXPECT_EQ(made, (std::vector<int64_t>{0, 1, 3, 5, 8}));
        t.inputs = unsafe.size();
        const std::string page = report.page(t);
        std::set<std::string> with_scopes;
        for (const auto &[tag, scopes] : cards_with_scopes(page))
            if (scopes)
                with_scopes.insert(tag.substr(tag.find("data-frame=")));
        EXPECT_EQ(with_scopes, (std::set<std::string>{"data-frame=\"1\" data-event=\"1\"",
                                                      "data-frame=\"3\" data-event=\"2\"",
                                                      "data-frame=\"5\" data-event=\"3\"",
                                                      "data-frame=\"8\" data-event=\"4\""}));
    }
    {
        // Past the cap, the events whose worst frames are worst keep their scopes: of 15
        // one-frame events of 1 to 15 unsafe pixels, those of 4 and more.
        HtmlReport report(
            {"r.html", ReportKind::Video, "clip.mkv", Standard::Ntsc, false, {}, percent(0)});
        const size_t events = REPORT_EVENT_SCOPES + 3;
        std::set<std::string> want;
        for (size_t k = 0; k < events; k++) {
            const uint64_t unsafe = (k * 7) % events + 1;
            if (unsafe > events - REPORT_EVENT_SCOPES)
                want.insert("data-event=\"" + std::to_string(k + 1) + "\"");
            for (const auto &[index, n] :
                 {std::pair{int64_t(2 * k), unsafe}, std::pair{int64_t(2 * k + 1), uint64_t(0)}}) {
                Outcome it{"clip.mkv", index, double(index) / 25, n, w * h, "", {}};
                it.picture = report.picture_of(image, marked, n, n > 0, index);
                report.add(std::move(it));
            }
        }
        t.inputs = 2 * events;
        std::set<std::string> scoped;
        for (const auto &[tag, scopes] : cards_with_scopes(report.page(t)))
            if (scopes)
                scoped.insert(tag.substr(tag.find("data-event=")));
        EXPECT_EQ(scoped, want);
    }
    {
        HtmlReport report({"r.html", ReportKind::Batch, "", Standard::Pal, false, {}, percent(1)});
        for (const auto &[file, unsafe] :
             {std::pair<const char *, uint64_t>{"a.png", 2}, {"b.png", 0}, {"c.png", 4}}) {
            Outcome it = checked(file, unsafe, w * h);
            it.picture = report.picture_of(image, marked, unsafe, unsafe > 0);
            report.add(std::move(it));
        }
        t.inputs = 3;
        const auto cards = cards_with_scopes(report.page(t));
        ASSERT_EQ(cards.size(), 3u);
        EXPECT_TRUE(cards[0].second);
        EXPECT_FALSE(cards[1].second);
        EXPECT_TRUE(cards[2].second);
    }
    {
        // A single image has its scopes, failing or not.
        HtmlReport report(
            {"r.html", ReportKind::Image, "a.png", Standard::Ntsc, false, {}, percent(0)});
        Outcome it = checked("a.png", 0, w * h);
        it.picture = report.picture_of(image, marked, 0, false);
        report.add(std::move(it));
        t.inputs = 1;
        const std::string page = report.page(t);
        const auto cards = cards_with_scopes(page);
        ASSERT_EQ(cards.size(), 1u);
        EXPECT_TRUE(cards[0].second);
        // The captions name the limits the check used.
        EXPECT_NE(page.find("the chroma limit, 50 IRE"), std::string::npos);
        EXPECT_NE(page.find("the composite limit, 110 IRE"), std::string::npos);
    }
}

TEST(HtmlReport, ALargeBatchKeepsThePicturesOfItsWorstInputsAndListsEveryInput) {
    // Inputs of three sizes, so that the share and the count of unsafe pixels rank them
    // differently; the tolerance sets how many fail. Pictures are asked for a few inputs ahead
    // of those added, as jobs run ahead of the results.
    struct Case {
        const char *name;
        size_t inputs;
        double tolerance;
    };
    const std::vector<Case> cases = {
        {"no more inputs than pictures: all, in order", REPORT_MOST_PICTURES, 50},
        {"few failing: the worst of all", 80, 50},
        {"no input fails", 80, 100},
        {"more failing than the worst: all failing ones", 80, 15},
        {"more failing than the cap: the worst of them", 80, 1},
    };
    const size_t ahead = 4;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HtmlReport report(
            {"r.html", ReportKind::Batch, "", Standard::Ntsc, false, {}, percent(c.tolerance)});
        std::vector<Outcome> items;
        for (size_t i = 0; i < c.inputs; i++) {
            const uint64_t pixels = std::vector<uint64_t>{100, 400, 250}[i % 3];
            items.push_back(
                checked("in" + std::to_string(i) + ".png", (i * 37) % 61 * pixels / 100, pixels));
        }
        items.push_back({"gone.png", {}, 0, {}, 0, "gone.png: No such file", {}});
        std::set<size_t> asked;
        Summary t;
        for (size_t i = 0; i < items.size() + ahead; i++) {
            if (i < items.size() && items[i].unsafe) {
                const bool failing =
                    !passes(*items[i].unsafe, items[i].pixels, percent(c.tolerance));
                if (report.wants_picture(*items[i].unsafe, items[i].pixels, failing)) {
                    asked.insert(i);
                    items[i].picture = ReportPicture{1, 1, {1, 2, 3}, {}};
                }
            }
            if (i < ahead)
                continue;
            const Outcome &it = items[i - ahead];
            report.add(it);
            t.add(it, percent(c.tolerance));
        }

        std::vector<size_t> order;
        size_t failing = 0;
        for (size_t i = 0; i < c.inputs; i++) {
            order.push_back(i);
            failing += !passes(*items[i].unsafe, items[i].pixels, percent(c.tolerance));
        }
        if (c.inputs > REPORT_MOST_PICTURES) {
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
                return double(*items[a].unsafe) / double(items[a].pixels) >
                       double(*items[b].unsafe) / double(items[b].pixels);
            });
            order.resize(std::clamp(failing, REPORT_WORST_INPUTS, REPORT_MOST_PICTURES));
        }
        std::vector<std::string> expected;
        for (size_t i : order) {
            expected.push_back(items[i].file);
            EXPECT_TRUE(asked.count(i)) << items[i].file;
        }
        const std::string page = report.page(t);
        EXPECT_EQ(attributes_after(page, "<article class=\"item", "data-file"), expected);
        EXPECT_EQ(c.inputs > REPORT_MOST_PICTURES, asked.size() < c.inputs);
        if (c.inputs > REPORT_MOST_PICTURES) {
            EXPECT_NE(page.find("The pictures of " + std::to_string(c.inputs - order.size()) +
                                " inputs are left out"),
                      std::string::npos);
        }

        // The table lists every input in order, the one that could not be checked with why.
        std::vector<std::string> files, verdicts;
        for (const Outcome &it : items) {
            files.push_back(it.file);
            verdicts.push_back(!it.unsafe                                            ? "error"
                               : passes(*it.unsafe, it.pixels, percent(c.tolerance)) ? "pass"
                                                                                     : "fail");
        }
        const size_t table = page.find("id=\"inputs\"");
        ASSERT_NE(table, std::string::npos);
        const std::string rows = page.substr(table);
        EXPECT_EQ(attributes_after(rows, "<tr class=", "data-file"), files);
        EXPECT_EQ(attributes_after(rows, "<td class=\"v\"", "data-value"), verdicts);
        EXPECT_NE(rows.find(">gone.png: No such file<"), std::string::npos);
    }
}

TEST(HtmlReport, ALargeBatchTabulatesItsFailingAndWorstInputsUpToACap) {
    // Inputs of 100 pixels under a tolerance of 4 %: those that fail have 5 to 54 unsafe, those
    // that pass 0 to 4; some could not be checked. The table lists the failing ones and those
    // not checked, then the closest of the rest, up to its cap, in the order given, and counts
    // the rest; the page's size stays put however many more pass.
    struct Case {
        const char *name;
        size_t inputs, fail_every, gone_every;
        const char *rest; // the row that counts those left out, "" for none
    };
    const std::vector<Case> cases = {
        {"every input within the cap", REPORT_MOST_ROWS, 7, 300, ""},
        {"failing ones, then the closest", 3000, 7, 300, "and 2\u202f000 more that pass"},
        {"more so", 6000, 7, 300, "and 5\u202f000 more that pass"},
        {"more failing than the cap: the worst of them", 3000, 2, 0,
         "and 2\u202f000 more (500 failing, 1\u202f500 that pass)"},
        {"more not checked than the errors named", 3000, 0, 10, "and 2\u202f000 more that pass"},
    };
    const Tolerance tolerance = percent(4);
    std::vector<size_t> page_sizes;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HtmlReport report({"r.html", ReportKind::Batch, "", Standard::Ntsc, false, {}, tolerance});
        Summary t;
        std::vector<Outcome> items;
        for (size_t i = 0; i < c.inputs; i++) {
            const std::string file = "shots/in_" + std::to_string(i) + ".png";
            if (c.gone_every != 0 && i % c.gone_every == 3)
                items.push_back({file, {}, 0, {}, 0, file + ": No such file", {}});
            else if (c.fail_every != 0 && i % c.fail_every == 1)
                items.push_back(checked(file, 5 + (i * 13) % 50, 100));
            else
                items.push_back(checked(file, (i * 7) % 5, 100));
            report.add(items.back());
            t.inputs++;
            t.unusable += !items.back().unsafe;
        }
        // The table's rank: failing (worst first), not checked, passing (worst first).
        auto group = [&](const Outcome &it) {
            return !it.unsafe ? 1 : passes(*it.unsafe, it.pixels, tolerance) ? 2 : 0;
        };
        std::vector<size_t> order(items.size());
        for (size_t i = 0; i < order.size(); i++)
            order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            const int ga = group(items[a]), gb = group(items[b]);
            if (ga != gb || ga == 1)
                return ga < gb;
            return *items[a].unsafe > *items[b].unsafe;
        });
        order.resize(std::min(order.size(), REPORT_MOST_ROWS));
        std::sort(order.begin(), order.end());
        std::vector<std::string> expected;
        for (size_t i : order)
            expected.push_back(items[i].file);

        const std::string page = report.page(t);
        const std::string rows = page.substr(page.find("id=\"inputs\""));
        EXPECT_EQ(attributes_after(rows, "<tr class=", "data-file"), expected);
        const size_t rest = rows.find("id=\"rows-rest\">");
        if (*c.rest == '\0') {
            EXPECT_EQ(rest, std::string::npos);
        } else {
            ASSERT_NE(rest, std::string::npos);
            EXPECT_EQ(rows.substr(rest + 15, rows.find('<', rest) - rest - 15),
                      std::string(c.rest) + ", listed in the JSON lines (--json)");
        }
        // What could not be checked is named up to its cap, the rest counted.
        const size_t gone = t.unusable;
        EXPECT_EQ(attributes_after(page, "<li class=\"failure\"", "data-file").size(),
                  std::min(gone, REPORT_MOST_ERRORS));
        if (gone > REPORT_MOST_ERRORS) {
            EXPECT_NE(page.find("<li class=\"rest\">and " +
                                std::to_string(gone - REPORT_MOST_ERRORS) + " more</li>"),
                      std::string::npos);
        }
        // The plot's bars: the largest shares, largest first, each with its share's text.
        const size_t data = page.find("id=\"plot-data\">") + 15;
        const nlohmann::json plot =
            nlohmann::json::parse(page.substr(data, page.find("</script>", data) - data));
        EXPECT_EQ(plot["y"].size(), REPORT_PLOT_BARS);
        EXPECT_EQ(plot["texts"].size(), REPORT_PLOT_BARS);
        for (size_t i = 1; i < REPORT_PLOT_BARS; i++)
            EXPECT_GE(plot["y"][i - 1].get<double>(), plot["y"][i].get<double>());
        page_sizes.push_back(page.size());
    }
    // The page of 6 000 inputs is hardly larger than that of 3 000.
    EXPECT_LT(page_sizes[2], page_sizes[1] * 21 / 20);
}

TEST(HtmlReport, ALongVideosPlotHasAPointForEachRunOfFramesAtItsWorst) {
    // Twice and a half as many frames as points: runs of 4 frames, the last part filled.
    const int64_t frames = int64_t(REPORT_PLOT_POINTS) * 5 / 2;
    HtmlReport report(
        {"r.html", ReportKind::Video, "clip.mkv", Standard::Ntsc, false, {}, percent(50)});
    std::vector<uint64_t> unsafe(static_cast<size_t>(frames), 0);
    // Beside the shares, peaks that are not largest where the share is, and every 13th frame
    // out of the luma range, which a run's worst share need not be.
    std::vector<double> peaks(static_cast<size_t>(frames), 0);
    for (int64_t i = 0; i < frames; i++) {
        unsafe[size_t(i)] = uint64_t((i * 37) % 101);
        Outcome it = frame(i, unsafe[size_t(i)], false);
        peaks[size_t(i)] = 100 + double((i * 53) % 41) + 0.25;
        it.composite_peak = peaks[size_t(i)];
        it.chroma_peak = 40.0;
        LevelCounts levels;
        levels.pixels = 100;
        levels.luma_out = i % 13 == 0 ? 100 : 0;
        levels.luma_high = i % 13 == 0 ? 108.7 : 99.0;
        it.levels = levels;
        report.add(std::move(it));
    }
    Summary t;
    t.inputs = size_t(frames);
    const std::string page = report.page(t);
    const size_t data = page.find("id=\"plot-data\">") + 15;
    const nlohmann::json plot =
        nlohmann::json::parse(page.substr(data, page.find("</script>", data) - data));
    const size_t run = 4, points = (size_t(frames) + run - 1) / run;
    ASSERT_EQ(plot["x"].size(), points);
    EXPECT_EQ(plot["frames_per_point"], run);
    for (size_t p = 0; p < points; p++) {
        const auto first = unsafe.begin() + std::ptrdiff_t(p * run);
        const auto worst = std::max_element(first, std::min(first + run, unsafe.end()));
        EXPECT_EQ(plot["x"][p], worst - unsafe.begin()) << p;
        EXPECT_EQ(plot["y"][p], double(*worst)) << p; // of 100 pixels, the share is the count
        // The run's largest peak (as its line rounds it) and every check any of it fails.
        const size_t from = p * run, to = std::min(from + run, size_t(frames));
        const double most = *std::max_element(peaks.begin() + std::ptrdiff_t(from),
                                              peaks.begin() + std::ptrdiff_t(to));
        EXPECT_EQ(plot["composite"][p], std::round(most * 100) / 100) << p;
        unsigned checks = 0;
        for (size_t i = from; i < to; i++)
            checks |= (unsafe[i] > 50 ? unsigned(COMPOSITE_CHECK) : 0u) |
                      (i % 13 == 0 ? unsigned(LUMA_RANGE_CHECK) : 0u);
        EXPECT_EQ(plot["checks"][p], checks) << p;
    }
    EXPECT_EQ(plot["levels"], true);
    EXPECT_NE(page.find("the worst frame of each 4"), std::string::npos);
}

TEST(ReportPicture, APictureFitsItsBoxAndASmallImageKeepsItsSize) {
    struct Case {
        uint32_t w, h;
        PictureBox box;
        uint32_t want_w, want_h;
    };
    // The side that needs the greater reduction sets the scale. 1280 x 1024 in a box of 320 x 240
    // would shrink by 4 for the width but by about 4.27 for the height, so the height becomes 240
    // and the width 1280 * 240 / 1024 = 300. The last case fits already and is not enlarged.
    const std::vector<Case> cases = {
        {1920, 1080, REPORT_CARD_BOX, 320, 180},  {640, 480, REPORT_CARD_BOX, 320, 240},
        {480, 640, REPORT_CARD_BOX, 180, 240},    {1280, 1024, REPORT_CARD_BOX, 300, 240},
        {1920, 1080, REPORT_IMAGE_BOX, 960, 540}, {1080, 1920, REPORT_IMAGE_BOX, 405, 720},
        {100, 50, REPORT_CARD_BOX, 100, 50},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " in " +
                     std::to_string(c.box.width));
        const std::vector<uint8_t> pixels(size_t(c.w) * c.h * 3, 90),
            marks(size_t(c.w) * c.h * 4, 0);
        const ReportPicture p =
            report_picture(RasterView(c.w, c.h, 3, pixels.data(), pixels.size()),
                           RasterView(c.w, c.h, 4, marks.data(), marks.size()), c.box);
        EXPECT_EQ(p.width, c.want_w);
        EXPECT_EQ(p.height, c.want_h);
        EXPECT_FALSE(p.png.empty());
    }
}

TEST(ReportPicture, AGreyThumbnailWithEachUnsafePixelInTheOverlayColour) {
    // 1000 x 10 reduces to 320 x 3: one unsafe pixel of the 1000 still marks its cell.
    const uint32_t w = 1000, h = 10;
    std::vector<uint8_t> pixels(size_t(w) * h * 3), marks(size_t(w) * h * 4, 0);
    for (size_t i = 0; i < pixels.size(); i += 3) {
        pixels[i] = 200; // a reddish picture: its grey is (299 * 200 + 587 * 50 + 114 * 50) / 1000
        pixels[i + 1] = pixels[i + 2] = 50;
    }
    const uint32_t x = 777, y = 6;
    marks[(size_t(y) * w + x) * 4 + 3] = 255;
    const ReportPicture p = report_picture(RasterView(w, h, 3, pixels.data(), pixels.size()),
                                           RasterView(w, h, 4, marks.data(), marks.size()));
    ASSERT_EQ(p.width, 320u);
    ASSERT_EQ(p.height, 3u);
    ASSERT_FALSE(p.png.empty());
    // The lone pixel, too small to see as a box, is ringed where it is.
    ASSERT_EQ(p.places.size(), 1u);
    EXPECT_TRUE(p.places[0].ring);
    EXPECT_EQ(p.places[0].x, x);
    EXPECT_EQ(p.places[0].y, y);
    EXPECT_EQ(p.places[0].unsafe, 1u);
    EXPECT_EQ(p.image_width, w);
    // The PNG decodes to the expected pixels.
    const std::string path = testing::TempDir() + "/report_picture.png";
    std::string error;
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(p.png.data(), 1, p.png.size(), f);
    std::fclose(f);
    Raster r;
    std::vector<std::string> warnings;
    ASSERT_TRUE(load_png(path, {}, r, warnings, error)) << error;
    const uint8_t grey = uint8_t((299 * 200 + 587 * 50 + 114 * 50 + 500) / 1000);
    const uint32_t cell_x = x * 320 / w, cell_y = y * 3 / h;
    for (uint32_t ty = 0; ty < r.height; ty++)
        for (uint32_t tx = 0; tx < r.width; tx++) {
            const uint8_t *o = &r.pixels[(size_t(ty) * r.width + tx) * 3];
            const bool marked = tx == cell_x && ty == cell_y;
            const uint8_t want[3] = {marked ? REPORT_OVERLAY[0] : grey,
                                     marked ? REPORT_OVERLAY[1] : grey,
                                     marked ? REPORT_OVERLAY[2] : grey};
            ASSERT_TRUE(o[0] == want[0] && o[1] == want[1] && o[2] == want[2])
                << tx << "," << ty << ": " << int(o[0]) << " " << int(o[1]) << " " << int(o[2]);
        }
}

} // namespace

namespace {

// A place as the test writes it: "x,y wxh n", and "ring" where report_picture would ring it.
std::string place_text(const UnsafePlace &p) {
    return std::to_string(p.x) + "," + std::to_string(p.y) + " " + std::to_string(p.width) + "x" +
           std::to_string(p.height) + " " + std::to_string(p.unsafe);
}

} // namespace

TEST(ReportPicture, TheLargestPlacesAreTheTouchingCellsWithTheMostUnsafePixels) {
    // Masks drawn with '#' for an unsafe pixel, a row a string.
    struct Case {
        const char *name;
        std::vector<std::string> rows;
        uint32_t cell;
        size_t most;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"none", {"....", "...."}, 1, 4, {}},
        {"a lone pixel", {"....", "..#.", "...."}, 1, 4, {"2,1 1x1 1"}},
        {"corners touch", {"#...", ".#..", "..#."}, 1, 4, {"0,0 3x3 3"}},
        {"apart, largest first",
         {"#..##", "...##", "#...."},
         1,
         4,
         {"3,0 2x2 4", "0,0 1x1 1", "0,2 1x1 1"}},
        {"ties: the topmost, then the leftmost",
         {"..#.#", ".....", "#...."},
         1,
         4,
         {"2,0 1x1 1", "4,0 1x1 1", "0,2 1x1 1"}},
        {"the most asked for", {"#.#.#", ".....", "##..."}, 1, 2, {"0,2 2x1 2", "0,0 1x1 1"}},
        // Coarse cells join what is near; the bounds are still the pixels'.
        {"cells join near pixels", {"#.#...", "......", "....#."}, 2, 4, {"0,0 5x3 3"}},
        {"cells apart", {"#.....#", ".......", "......."}, 2, 4, {"0,0 1x1 1", "6,0 1x1 1"}},
        {"a last cell cut short", {".....", "....#"}, 4, 4, {"4,1 1x1 1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t h = uint32_t(c.rows.size()), w = uint32_t(c.rows[0].size());
        std::vector<uint8_t> marks(size_t(w) * h * 4, 0);
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++)
                marks[(size_t(y) * w + x) * 4 + 1] = c.rows[y][x] == '#' ? 255 : 0;
        std::vector<std::string> got;
        for (const UnsafePlace &p :
             unsafe_places(RasterView(w, h, 4, marks.data(), marks.size()), c.cell, c.most))
            got.push_back(place_text(p));
        EXPECT_EQ(got, c.want);
    }
    // A layer whose bytes do not hold its size has no places.
    std::vector<uint8_t> short_marks(10, 255);
    EXPECT_TRUE(
        unsafe_places(RasterView(4, 4, 4, short_marks.data(), short_marks.size()), 1, 4).empty());
}

TEST(ReportPicture, ARegionLargeEnoughToSeeIsBoxedAndASmallOneRinged) {
    // 640 x 480 to 320 x 240: a block of 40 x 30 pixels is 20 x 15 on the thumbnail, a block of
    // 3 x 3 pixels less than the ring's size.
    const uint32_t w = 640, h = 480;
    std::vector<uint8_t> pixels(size_t(w) * h * 3, 100), marks(size_t(w) * h * 4, 0);
    auto mark = [&](uint32_t x0, uint32_t y0, uint32_t bw, uint32_t bh) {
        for (uint32_t y = y0; y < y0 + bh; y++)
            for (uint32_t x = x0; x < x0 + bw; x++)
                marks[(size_t(y) * w + x) * 4 + 3] = 255;
    };
    mark(100, 50, 40, 30);
    mark(500, 400, 3, 3);
    const ReportPicture p = report_picture(RasterView(w, h, 3, pixels.data(), pixels.size()),
                                           RasterView(w, h, 4, marks.data(), marks.size()));
    ASSERT_EQ(p.places.size(), 2u);
    EXPECT_EQ(place_text(p.places[0]), "100,50 40x30 1200");
    EXPECT_FALSE(p.places[0].ring);
    EXPECT_EQ(place_text(p.places[1]), "500,400 3x3 9");
    EXPECT_TRUE(p.places[1].ring);
}
