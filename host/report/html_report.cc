// The report page: what a check fed it, laid out by the template kept beside this file and
// built into the command (report_template.html), with Chart.js inlined for the plot.
#include "host/report/html_report.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <functional>
#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>

#include "host/base/failure.h"
#include "host/base/file_util.h"
#include "host/report/report_assets.h"
#include "host/steps/preflight.h"
#include "host/steps/scan_procedure.h"

namespace vesk::host {

namespace {

namespace mu = kainjow::mustache;

// Digits in groups of three, apart by a narrow no-break space: "2 073 600".
std::string grouped(uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); i++) {
        if (i != 0 && (digits.size() - i) % 3 == 0)
            out += "\u202f";
        out += digits[i];
    }
    return out;
}

// As the JSON output writes the number, so that data-value reads back to the same double.
std::string json_number(double v) {
    return nlohmann::json(v).dump();
}

// A share below a thousandth of a percent reads as such.
std::string page_share(double share) {
    if (share > 0 && share < 0.001)
        return "< 0.001 %";
    return share_text(share);
}

std::string base64(const std::vector<uint8_t> &bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t v = uint32_t(bytes[i]) << 16;
        if (n > 1)
            v |= uint32_t(bytes[i + 1]) << 8;
        if (n > 2)
            v |= bytes[i + 2];
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += n > 1 ? digits[(v >> 6) & 63] : '=';
        out += n > 2 ? digits[v & 63] : '=';
    }
    return out;
}

// JSON inside a script element: no "</script" can end it early, for '<' appears in JSON only
// within strings, where \u003c means the same.
std::string script_json(const nlohmann::json &j) {
    const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    for (char ch : text)
        out += ch == '<' ? std::string("\\u003c") : std::string(1, ch);
    return out;
}

std::string local_time_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
    return text;
}

const char *count_word(ReportKind kind, size_t n) {
    if (kind == ReportKind::Video)
        return n == 1 ? "frame" : "frames";
    return n == 1 ? "input" : "inputs";
}

mu::object summary_row(const std::string &label, const std::string &field, const std::string &value,
                       const std::string &shown) {
    return {{"label", label}, {"field", field}, {"value", value}, {"shown", shown}};
}

mu::object count_row(const std::string &label, const std::string &field, uint64_t n) {
    return summary_row(label, field, std::to_string(n), grouped(n));
}

// Whether the item's unsafe share is at least unsafe / pixels, compared exactly.
bool share_at_least(const Outcome &it, uint64_t unsafe, uint64_t pixels) {
    using Wide = unsigned __int128;
    return Wide(it.unsafe.value_or(0)) * pixels >= Wide(unsafe) * it.pixels;
}

// The picture shown pixel for pixel, or a small one enlarged by a whole factor to fill its box.
uint32_t enlargement(const ReportPicture &p, PictureBox box) {
    if (p.width == 0 || p.height == 0)
        return 1;
    return std::max<uint32_t>(1, std::min(box.width / p.width, box.height / p.height));
}

// What a card or a row of the table says of an input or a frame.
mu::object facts_of(const Outcome &it, const Tolerance &tolerance) {
    mu::object o{{"file", it.file}, {"name", it.frame ? frame_name(*it.frame) : it.file}};
    if (it.frame) {
        o["has_frame"] = mu::data(true);
        o["frame"] = std::to_string(*it.frame);
    }
    if (!it.unsafe) {
        o["unusable"] = mu::data(true);
        o["error"] = it.error;
        o["verdict"] = "error";
        return o;
    }
    const double share = unsafe_share(*it.unsafe, it.pixels);
    o["unsafe"] = grouped(*it.unsafe);
    o["unsafe_value"] = std::to_string(*it.unsafe);
    o["pixels"] = grouped(it.pixels);
    o["pixels_value"] = std::to_string(it.pixels);
    o["share"] = page_share(share);
    o["share_value"] = json_number(share);
    o["verdict"] = verdict_word(*pass_of(it, tolerance));
    return o;
}

} // namespace

void check_report_output(const std::string &path, const std::vector<std::string> &inputs) {
    check_output(path, inputs.empty() ? std::string() : inputs.front(), "report",
                 {".html", ".htm"});
    for (const std::string &in : inputs)
        if (same_file(in, path))
            throw Failure{2, path + ": the report would overwrite the input " + in};
}

ReportSetup report_setup(const CheckConfig &c, ReportKind kind) {
    return {c.report,
            kind,
            kind == ReportKind::Batch ? "" : c.input,
            c.settings.standard,
            c.strict,
            c.settings.limits,
            c.tolerance};
}

bool HtmlReport::wants_picture(uint64_t unsafe, uint64_t pixels, bool failing) const {
    if (setup_.kind == ReportKind::Image)
        return true;
    std::lock_guard<std::mutex> lock(mutex_);
    size_t room = REPORT_WORST_FRAMES;
    if (setup_.kind == ReportKind::Video) {
        if (failing && !first_failing_)
            return true;
    } else {
        // Those checked are earlier inputs: while they are few, this one may be among the first.
        if (checked_ < REPORT_MOST_PICTURES)
            return true;
        room = failing ? REPORT_MOST_PICTURES : REPORT_WORST_INPUTS;
    }
    // The kept ones are earlier, so a tie leaves them ahead.
    size_t ahead = 0;
    for (size_t i : pictured_)
        ahead += share_at_least(items_[i], unsafe, pixels);
    return ahead < room;
}

std::optional<ReportPicture> HtmlReport::picture_of(const RasterView &image,
                                                    const RasterView &marks, uint64_t unsafe,
                                                    bool failing) const {
    if (!wants_picture(unsafe, uint64_t(image.width) * image.height, failing))
        return std::nullopt;
    return report_picture(image, marks,
                          setup_.kind == ReportKind::Image ? REPORT_IMAGE_BOX : REPORT_CARD_BOX);
}

bool HtmlReport::every_picture() const {
    return setup_.kind == ReportKind::Image ||
           (setup_.kind == ReportKind::Batch && checked_ <= REPORT_MOST_PICTURES);
}

// Worse first: a larger unsafe share (for the frames of a clip, more unsafe pixels), then the
// earlier.
bool HtmlReport::worse(size_t a, size_t b) const {
    const Outcome &x = items_[a], &y = items_[b];
    using Wide = unsigned __int128;
    const Wide l = Wide(x.unsafe.value_or(0)) * y.pixels, r = Wide(y.unsafe.value_or(0)) * x.pixels;
    return l != r ? l > r : a < b;
}

// How many of the worst pictures stay. Failing inputs are worse than any that pass, so the
// failing ones kept are the worst of them.
size_t HtmlReport::worst_kept() const {
    if (setup_.kind == ReportKind::Video)
        return REPORT_WORST_FRAMES;
    if (every_picture())
        return checked_;
    return std::clamp(failing_, REPORT_WORST_INPUTS, REPORT_MOST_PICTURES);
}

// Keeps the pictures of the worst items and of a video's first failing frame. One that falls
// out never comes back: later items only push it further behind.
void HtmlReport::keep_worst() {
    std::sort(pictured_.begin(), pictured_.end(), [&](size_t a, size_t b) { return worse(a, b); });
    const size_t n = std::min(pictured_.size(), worst_kept());
    std::vector<size_t> keep(pictured_.begin(), pictured_.begin() + n);
    for (size_t k = n; k < pictured_.size(); k++) {
        const size_t i = pictured_[k];
        if (i == first_failing_)
            keep.push_back(i);
        else
            items_[i].picture.reset();
    }
    pictured_ = std::move(keep);
}

void HtmlReport::add(Outcome item) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t i = items_.size();
    const bool fails = over_tolerance(item);
    items_.push_back(std::move(item));
    failing_ += fails;
    checked_ += items_[i].unsafe.has_value();
    if (setup_.kind == ReportKind::Video && fails && !first_failing_)
        first_failing_ = i;
    if (!items_[i].picture || !items_[i].unsafe) {
        items_[i].picture.reset();
        return;
    }
    pictured_.push_back(i);
    keep_worst();
}

// Whether the item fails the tolerance; one that could not be checked does not.
bool HtmlReport::over_tolerance(const Outcome &it) const {
    return pass_of(it, setup_.tolerance) == false;
}

std::string HtmlReport::verdict_text(const Summary &t) const {
    const ReportKind kind = setup_.kind;
    const size_t fails = t.failing;
    const std::string tolerance = setup_.tolerance.text;
    if (kind == ReportKind::Image) {
        if (t.unusable > 0)
            return "The image could not be checked.";
        return grouped(t.unsafe) + " of " + grouped(t.pixels) + " pixels are unsafe (" +
               page_share(unsafe_share(t.unsafe, t.pixels)) + "), " +
               (fails > 0 ? "more than" : "within") + " the tolerance of " + tolerance + " %." +
               (t.transparent > 0 ? " " + grouped(t.transparent) +
                                        " more under fully transparent pixels are not counted."
                                  : "");
    }
    const char *what = count_word(kind, t.inputs);
    std::string why;
    if (fails > 0)
        why = grouped(fails) + " of " + grouped(t.inputs) + " " + what + " have more " +
              "unsafe pixels than the tolerance of " + tolerance + " % allows";
    else if (t.unusable == 0)
        why = std::string(t.inputs == 1 ? "The " : "All ") + grouped(t.inputs) + " " + what +
              (t.inputs == 1 ? " is" : " are") + " within the tolerance of " + tolerance + " %";
    else
        why = "No " + std::string(count_word(kind, 1)) + " checked fails";
    if (kind == ReportKind::Video && first_failing_) {
        const Outcome &f = items_[*first_failing_];
        why += ", the first at " + frame_name(*f.frame, f.time);
    }
    if (t.unusable > 0)
        why += "; " + grouped(t.unusable) + " could not be checked";
    if (!t.cut.empty())
        why += "; " + t.cut;
    return why + ".";
}

// A batch's first five failing inputs, and how many more fail.
std::string HtmlReport::failing_names() const {
    std::string names;
    if (setup_.kind != ReportKind::Batch)
        return names;
    size_t named = 0;
    for (const Outcome &it : items_)
        if (over_tolerance(it) && named++ < 5)
            names += (names.empty() ? "" : ", ") + it.file;
    if (named > 5)
        names += " and " + grouped(named - 5) + " more";
    return names;
}

std::vector<size_t> HtmlReport::shown() const {
    if (!every_picture())
        return pictured_;
    std::vector<size_t> all;
    for (size_t i = 0; i < items_.size(); i++)
        if (items_[i].unsafe)
            all.push_back(i);
    return all;
}

size_t HtmlReport::failing_among(const std::vector<size_t> &shown) const {
    size_t n = 0;
    for (size_t i : shown)
        n += over_tolerance(items_[i]);
    return n;
}

std::string HtmlReport::pictures_title(const std::vector<size_t> &shown) const {
    if (setup_.kind == ReportKind::Video) {
        const bool apart =
            first_failing_ && shown.size() > REPORT_WORST_FRAMES && shown.back() == *first_failing_;
        const size_t ranked = shown.size() - (apart ? 1 : 0);
        return "The " + std::to_string(ranked) + " frame" + (ranked == 1 ? "" : "s") +
               " with the most unsafe pixels" + (apart ? ", and the first failing one" : "");
    }
    if (setup_.kind == ReportKind::Image)
        return "The image";
    if (every_picture())
        return "Each input, in the order given";
    const size_t failing_shown = failing_among(shown);
    const bool all_failing = failing_shown == failing_ && failing_shown == shown.size();
    return "The " + grouped(shown.size()) +
           (all_failing ? " failing inputs" : " inputs with the largest unsafe share");
}

std::string HtmlReport::pictures_note(const std::vector<size_t> &shown) const {
    if (setup_.kind == ReportKind::Video)
        return "Worst first; ties in the order of the frames.";
    if (setup_.kind == ReportKind::Image || every_picture())
        return "";
    const size_t failing_shown = failing_among(shown);
    std::string note = "Worst first; ties in the order given. The pictures of " +
                       grouped(checked_ - shown.size()) + " inputs are left out";
    if (failing_ > failing_shown)
        note += ", " + grouped(failing_ - failing_shown) + " failing ones among them";
    return note + "; the table below lists every input.";
}

namespace {

// The summary's table: the figures the JSON summary gives, under its keys.
mu::list summary_rows(const ReportSetup &s, const Summary &t) {
    const bool video = s.kind == ReportKind::Video;
    const double share = unsafe_share(t.unsafe, t.pixels);
    const std::string worst = t.worst ? std::to_string(*t.worst->frame) : "";
    mu::list rows;
    rows.push_back(count_row(video ? "Frames" : "Inputs", video ? "frames" : "inputs", t.inputs));
    rows.push_back(count_row("Failing", "failing", t.failing));
    if (s.kind != ReportKind::Image)
        rows.push_back(count_row("Could not be checked", "unusable", t.unusable));
    rows.push_back(count_row("Unsafe pixels", "unsafe_pixels", t.unsafe));
    if (t.transparent > 0)
        rows.push_back(count_row("Unsafe under fully transparent pixels, not counted",
                                 "unsafe_transparent_pixels", t.transparent));
    rows.push_back(count_row("Pixels", "pixels", t.pixels));
    rows.push_back(
        summary_row("Unsafe share", "unsafe_share", json_number(share), page_share(share)));
    if (video)
        rows.push_back(summary_row("Worst frame", "worst_frame", worst, t.worst ? worst : "none"));
    rows.push_back(summary_row("Tolerance", "tolerance", json_number(s.tolerance.percent()),
                               s.tolerance.text + " %"));
    rows.push_back(
        summary_row("Time", "seconds", json_number(t.seconds), printed("%.2f s", t.seconds)));
    if (video)
        rows.push_back(summary_row("Colours", "colour", t.colour, t.colour));
    if (!t.cut.empty())
        rows.push_back(summary_row("Cut", "cut", t.cut, t.cut));
    return rows;
}

// An item's card: its facts, its time for a frame, and its picture enlarged to fill the box.
mu::object card(const Outcome &it, bool first, const Tolerance &tolerance, PictureBox box) {
    mu::object o = facts_of(it, tolerance);
    o["first"] = mu::data(first);
    if (it.frame) {
        o["time"] = time_text(it.time);
        o["time_value"] = json_number(it.time);
    }
    if (it.picture && !it.picture->png.empty()) {
        const uint32_t k = enlargement(*it.picture, box);
        o["src"] = "data:image/png;base64," + base64(it.picture->png);
        o["width"] = std::to_string(it.picture->width * k);
        o["height"] = std::to_string(it.picture->height * k);
    }
    return o;
}

// The height of a card's picture, as card enlarges it; 0 without one.
uint32_t card_height(const Outcome &it, PictureBox box) {
    if (!it.picture || it.picture->png.empty())
        return 0;
    return it.picture->height * enlargement(*it.picture, box);
}

// The table of a batch's every input, and the list of what could not be checked.
void set_lists(mu::data &page, const ReportSetup &s, const std::vector<Outcome> &items) {
    mu::list failures, rows;
    for (const Outcome &it : items) {
        if (s.kind == ReportKind::Batch)
            rows.push_back(facts_of(it, s.tolerance));
        if (!it.unsafe)
            failures.push_back(facts_of(it, s.tolerance));
    }
    page.set("failures", failures);
    page.set("has_failures", mu::data(!failures.empty()));
    if (s.kind == ReportKind::Batch) {
        page.set("rows", rows);
        page.set("has_rows", mu::data(true));
    }
}

// The plot of each item's unsafe share against the tolerance: a line over a video's frames,
// bars over a batch's inputs.
void set_plot(mu::data &page, const ReportSetup &s, const std::vector<Outcome> &items) {
    const bool video = s.kind == ReportKind::Video;
    nlohmann::json plot = {{"kind", video ? "video" : "batch"},
                           {"tolerance", s.tolerance.percent()}};
    nlohmann::json xs = nlohmann::json::array(), ys = nlohmann::json::array();
    for (const Outcome &it : items) {
        if (video)
            xs.push_back(it.frame.value_or(0));
        else
            xs.push_back(it.file);
        ys.push_back(it.unsafe ? nlohmann::json(unsafe_share(*it.unsafe, it.pixels))
                               : nlohmann::json(nullptr));
    }
    plot[video ? "x" : "labels"] = xs;
    plot["y"] = ys;
    page.set("plot", mu::data(true));
    page.set("plot_bars", mu::data(!video));
    page.set("plot_title", video ? "Unsafe pixels of each frame, with the tolerance"
                                 : "Unsafe pixels of each input, with the tolerance");
    page.set("plot_json", script_json(plot));
    page.set("chart_js", std::string(chart_js()));
}

void set_test(mu::data &page, const ReportSetup &s) {
    page.set("standard", names_of(s.standard).title);
    page.set("composite", printed("%g", s.limits.composite));
    page.set("chroma", printed("%g", s.limits.chroma));
    page.set("strict", mu::data(s.strict));
    page.set("tolerance", s.tolerance.text);
}

void set_heading(mu::data &page, const ReportSetup &s, const Summary &t) {
    const bool batch = s.kind == ReportKind::Batch;
    page.set("title", batch ? counted(t.inputs, "input") : s.input);
    page.set("heading", batch ? "Check of " + grouped(t.inputs) + " " + count_word(s.kind, t.inputs)
                              : "Check of " + s.input);
    page.set("created", local_time_now());
    page.set("overlay", std::to_string(REPORT_OVERLAY[0]) + ", " +
                            std::to_string(REPORT_OVERLAY[1]) + ", " +
                            std::to_string(REPORT_OVERLAY[2]));
}

std::string upper(const char *word) {
    std::string out(word);
    for (char &ch : out)
        ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return out;
}

std::string render(const mu::data &page) {
    mu::mustache tmpl{std::string(report_template())};
    if (!tmpl.is_valid())
        throw Failure{2, "the report's template: " + tmpl.error_message()};
    return tmpl.render(page);
}

} // namespace

std::string HtmlReport::page(const Summary &t) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const ReportSetup &s = setup_;
    mu::data page;
    set_heading(page, s, t);
    const char *verdict = summary_verdict(t);
    page.set("verdict_class", verdict);
    page.set("verdict_value", verdict);
    page.set("verdict_word", upper(verdict));
    page.set("verdict_text", verdict_text(t));
    if (const std::string names = failing_names(); !names.empty())
        page.set("failing_names", names);
    set_test(page, s);
    page.set("summary", summary_rows(s, t));

    const PictureBox box = s.kind == ReportKind::Image ? REPORT_IMAGE_BOX : REPORT_CARD_BOX;
    const std::vector<size_t> pictured = shown();
    mu::list cards;
    uint32_t tallest = 0; // the cards' pictures share one height, so that rows line up
    for (size_t i : pictured) {
        cards.push_back(card(items_[i], first_failing_ == i, s.tolerance, box));
        tallest = std::max(tallest, card_height(items_[i], box));
    }
    page.set("items", cards);
    page.set("single", mu::data(s.kind == ReportKind::Image));
    page.set("shot_height", std::to_string(tallest == 0 ? box.height : tallest));
    page.set("pictures_title", pictures_title(pictured));
    if (const std::string note = pictures_note(pictured); !note.empty())
        page.set("pictures_note", note);
    set_lists(page, s, items_);
    if (s.kind != ReportKind::Image)
        set_plot(page, s, items_);
    return render(page);
}

void HtmlReport::write(const Summary &totals) const {
    const std::string text = page(totals);
    std::string error;
    if (!write_file_atomic(setup_.path, std::vector<uint8_t>(text.begin(), text.end()), error))
        throw Failure{2, error};
}

} // namespace vesk::host
