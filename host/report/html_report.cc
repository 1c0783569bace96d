// The report page: what a check fed it, laid out by the template kept beside this file and
// built into the command (report_template.html), with Chart.js inlined for the plot.
#include "host/report/html_report.h"

#include <algorithm>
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

std::string printed(const char *format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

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

double share_of(uint64_t unsafe, uint64_t pixels) {
    return pixels == 0 ? 0.0 : 100.0 * double(unsafe) / double(pixels);
}

std::string share_text(double share) {
    if (share > 0 && share < 0.001)
        return "< 0.001 %";
    return printed("%.3g %%", share);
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

std::string frame_name(int64_t index) {
    return "frame " + std::to_string(index);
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
bool share_at_least(const ReportItem &it, uint64_t unsafe, uint64_t pixels) {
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
mu::object facts_of(const ReportItem &it, double tolerance) {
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
    const double share = share_of(*it.unsafe, it.pixels);
    o["unsafe"] = grouped(*it.unsafe);
    o["unsafe_value"] = std::to_string(*it.unsafe);
    o["pixels"] = grouped(it.pixels);
    o["pixels_value"] = std::to_string(it.pixels);
    o["share"] = share_text(share);
    o["share_value"] = json_number(share);
    o["verdict"] = passes(*it.unsafe, it.pixels, tolerance) ? "pass" : "fail";
    return o;
}

struct Verdict {
    const char *value, *word;
    std::string why;
};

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
            standard_code(c.settings.standard),
            c.strict,
            c.settings.limits,
            c.tolerance};
}

ReportTotals totals_of(const BatchSummary &s) {
    ReportTotals t;
    t.inputs = s.inputs;
    t.failed = s.failed;
    t.unusable = s.unusable;
    t.unsafe = s.unsafe;
    t.pixels = s.pixels;
    t.seconds = s.seconds;
    return t;
}

ReportTotals totals_of(const VideoSummary &s) {
    ReportTotals t;
    t.inputs = s.frames;
    t.failed = s.failed;
    t.unusable = s.unusable;
    t.unsafe = s.unsafe;
    t.pixels = s.pixels;
    t.seconds = s.seconds;
    t.colour = s.colour;
    if (s.worst)
        t.worst = s.worst->index;
    return t;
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
    const ReportItem &x = items_[a], &y = items_[b];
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

void HtmlReport::add(ReportItem item) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t i = items_.size();
    const bool failing = item.unsafe && !passes(*item.unsafe, item.pixels, setup_.tolerance);
    items_.push_back(std::move(item));
    failing_ += failing;
    checked_ += items_[i].unsafe.has_value();
    if (setup_.kind == ReportKind::Video && failing && !first_failing_)
        first_failing_ = i;
    if (!items_[i].picture || !items_[i].unsafe) {
        items_[i].picture.reset();
        return;
    }
    pictured_.push_back(i);
    keep_worst();
}

std::string HtmlReport::page(const ReportTotals &t) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const ReportSetup &s = setup_;
    const ReportKind kind = s.kind;
    const size_t failing = t.failed - std::min(t.failed, t.unusable);
    const double share = share_of(t.unsafe, t.pixels);
    const std::string tolerance = printed("%g", s.tolerance);

    Verdict v{"pass", "PASS", ""};
    if (failing > 0)
        v = {"fail", "FAIL", ""};
    else if (t.unusable > 0)
        v = {"error", "ERROR", ""};
    if (kind == ReportKind::Image) {
        v.why = grouped(t.unsafe) + " of " + grouped(t.pixels) + " pixels are unsafe (" +
                share_text(share) + "), " + (failing > 0 ? "more than" : "within") +
                " the tolerance of " + tolerance + " %.";
        if (t.unusable > 0)
            v.why = "The image could not be checked.";
    } else {
        const char *what = count_word(kind, t.inputs);
        if (failing > 0)
            v.why = grouped(failing) + " of " + grouped(t.inputs) + " " + what + " have more " +
                    "unsafe pixels than the tolerance of " + tolerance + " % allows";
        else if (t.unusable == 0)
            v.why = std::string(t.inputs == 1 ? "The " : "All ") + grouped(t.inputs) + " " + what +
                    (t.inputs == 1 ? " is" : " are") + " within the tolerance of " + tolerance +
                    " %";
        else
            v.why = "No " + std::string(count_word(kind, 1)) + " checked fails";
        if (kind == ReportKind::Video && first_failing_) {
            const ReportItem &f = items_[*first_failing_];
            v.why += ", the first at " + frame_name(*f.frame) + printed(" (%.3f s)", f.time);
        }
        if (t.unusable > 0)
            v.why += "; " + grouped(t.unusable) + " could not be checked";
        v.why += ".";
    }

    std::string failing_names;
    if (kind == ReportKind::Batch) {
        size_t named = 0;
        for (const ReportItem &it : items_)
            if (it.unsafe && !passes(*it.unsafe, it.pixels, s.tolerance) && named++ < 5)
                failing_names += (failing_names.empty() ? "" : ", ") + it.file;
        if (named > 5)
            failing_names += " and " + grouped(named - 5) + " more";
    }

    mu::list summary;
    const char *count_label = kind == ReportKind::Video ? "Frames" : "Inputs";
    const char *count_field = kind == ReportKind::Video ? "frames" : "inputs";
    summary.push_back(count_row(count_label, count_field, t.inputs));
    summary.push_back(count_row("Failed", "failed", t.failed));
    if (kind != ReportKind::Image)
        summary.push_back(count_row("Could not be checked", "unusable", t.unusable));
    summary.push_back(count_row("Unsafe pixels", "unsafe_pixels", t.unsafe));
    summary.push_back(count_row("Pixels", "pixels", t.pixels));
    summary.push_back(
        summary_row("Unsafe share", "unsafe_share", json_number(share), share_text(share)));
    if (kind == ReportKind::Video)
        summary.push_back(summary_row("Worst frame", "worst_frame",
                                      t.worst ? std::to_string(*t.worst) : "",
                                      t.worst ? std::to_string(*t.worst) : "none"));
    summary.push_back(
        summary_row("Tolerance", "tolerance", json_number(s.tolerance), tolerance + " %"));
    summary.push_back(
        summary_row("Time", "seconds", json_number(t.seconds), printed("%.2f s", t.seconds)));
    if (kind == ReportKind::Video)
        summary.push_back(summary_row("Colours", "colour", t.colour, t.colour));

    const PictureBox box = kind == ReportKind::Image ? REPORT_IMAGE_BOX : REPORT_CARD_BOX;
    std::vector<size_t> shown = pictured_;
    if (every_picture()) {
        shown.clear();
        for (size_t i = 0; i < items_.size(); i++)
            if (items_[i].unsafe)
                shown.push_back(i);
    }
    mu::list items, failures, rows;
    uint32_t tallest = 0; // the cards' pictures share one height, so that rows line up
    for (size_t i : shown) {
        const ReportItem &it = items_[i];
        mu::object o = facts_of(it, s.tolerance);
        o["first"] = mu::data(first_failing_ == i);
        if (it.frame) {
            o["time"] = printed("%.3f s", it.time);
            o["time_value"] = json_number(it.time);
        }
        if (it.picture && !it.picture->png.empty()) {
            const uint32_t k = enlargement(*it.picture, box);
            o["src"] = "data:image/png;base64," + base64(it.picture->png);
            o["width"] = std::to_string(it.picture->width * k);
            o["height"] = std::to_string(it.picture->height * k);
            tallest = std::max(tallest, it.picture->height * k);
        }
        items.push_back(o);
    }
    for (const ReportItem &it : items_) {
        if (kind == ReportKind::Batch)
            rows.push_back(facts_of(it, s.tolerance));
        if (!it.unsafe)
            failures.push_back(facts_of(it, s.tolerance));
    }

    std::string pictures_title = "The image";
    std::string pictures_note;
    if (kind == ReportKind::Batch && every_picture())
        pictures_title = "Each input, in the order given";
    if (kind == ReportKind::Batch && !every_picture()) {
        size_t failing_shown = 0;
        for (size_t i : shown)
            failing_shown += !passes(*items_[i].unsafe, items_[i].pixels, s.tolerance);
        const bool all_failing = failing_shown == failing_ && failing_shown == shown.size();
        pictures_title =
            "The " + grouped(shown.size()) +
            (all_failing ? " failing inputs" : " inputs with the largest unsafe share");
        pictures_note = "Worst first; ties in the order given. The pictures of " +
                        grouped(checked_ - shown.size()) + " inputs are left out";
        if (failing_ > failing_shown)
            pictures_note += ", " + grouped(failing_ - failing_shown) + " failing ones among them";
        pictures_note += "; the table below lists every input.";
    }
    if (kind == ReportKind::Video) {
        const bool apart =
            first_failing_ && shown.size() > REPORT_WORST_FRAMES && shown.back() == *first_failing_;
        const size_t ranked = shown.size() - (apart ? 1 : 0);
        pictures_title = "The " + std::to_string(ranked) + " frame" + (ranked == 1 ? "" : "s") +
                         " with the most unsafe pixels";
        if (apart)
            pictures_title += ", and the first failing one";
        pictures_note = "Worst first; ties in the order of the frames.";
    }

    mu::data page;
    page.set("title", kind == ReportKind::Batch ? std::to_string(t.inputs) + " inputs" : s.input);
    page.set("heading", kind == ReportKind::Batch
                            ? "Check of " + grouped(t.inputs) + " " + count_word(kind, t.inputs)
                            : "Check of " + s.input);
    page.set("created", local_time_now());
    page.set("overlay", std::to_string(REPORT_OVERLAY[0]) + ", " +
                            std::to_string(REPORT_OVERLAY[1]) + ", " +
                            std::to_string(REPORT_OVERLAY[2]));
    page.set("verdict_class", v.value);
    page.set("verdict_value", v.value);
    page.set("verdict_word", v.word);
    page.set("verdict_text", v.why);
    if (!failing_names.empty())
        page.set("failing_names", failing_names);
    page.set("standard", standard_names(s.standard)->title);
    page.set("composite", printed("%g", s.limits.composite));
    page.set("chroma", printed("%g", s.limits.chroma));
    page.set("strict", mu::data(s.strict));
    page.set("tolerance", tolerance);
    page.set("summary", summary);
    page.set("items", items);
    page.set("failures", failures);
    page.set("has_failures", mu::data(!failures.empty()));
    page.set("single", mu::data(kind == ReportKind::Image));
    page.set("shot_height", std::to_string(tallest == 0 ? box.height : tallest));
    if (kind == ReportKind::Batch) {
        page.set("rows", rows);
        page.set("has_rows", mu::data(true));
    }
    page.set("pictures_title", pictures_title);
    if (!pictures_note.empty())
        page.set("pictures_note", pictures_note);

    if (kind != ReportKind::Image) {
        nlohmann::json plot = {{"kind", kind == ReportKind::Video ? "video" : "batch"},
                               {"tolerance", s.tolerance}};
        nlohmann::json xs = nlohmann::json::array(), ys = nlohmann::json::array();
        for (const ReportItem &it : items_) {
            if (kind == ReportKind::Video)
                xs.push_back(it.frame.value_or(0));
            else
                xs.push_back(it.file);
            ys.push_back(it.unsafe ? nlohmann::json(share_of(*it.unsafe, it.pixels))
                                   : nlohmann::json(nullptr));
        }
        plot[kind == ReportKind::Video ? "x" : "labels"] = xs;
        plot["y"] = ys;
        page.set("plot", mu::data(true));
        page.set("plot_bars", mu::data(kind == ReportKind::Batch));
        page.set("plot_title", kind == ReportKind::Video
                                   ? "Unsafe pixels of each frame, with the tolerance"
                                   : "Unsafe pixels of each input, with the tolerance");
        page.set("plot_json", script_json(plot));
        page.set("chart_js", std::string(chart_js()));
    }

    mu::mustache tmpl{std::string(report_template())};
    if (!tmpl.is_valid())
        throw Failure{2, "the report's template: " + tmpl.error_message()};
    return tmpl.render(page);
}

void HtmlReport::write(const ReportTotals &totals) const {
    const std::string text = page(totals);
    std::string error;
    if (!write_file_atomic(setup_.path, std::vector<uint8_t>(text.begin(), text.end()), error))
        throw Failure{2, error};
}

} // namespace vesk::host
