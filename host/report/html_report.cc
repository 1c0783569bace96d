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
#include <set>
#include <tuple>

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

// A name as HTML that may break after each separator (/ _ - .), so that a long path wraps at
// its parts rather than anywhere.
std::string breakable(const std::string &name) {
    std::string out;
    for (char ch : mu::html_escape(name)) {
        out += ch;
        if (ch == '/' || ch == '_' || ch == '-' || ch == '.')
            out += "<wbr>";
    }
    return out;
}

// What a card or a row of the table says of an input or a frame.
mu::object facts_of(const Outcome &it, const Tolerance &tolerance) {
    const std::string name = it.frame ? frame_name(*it.frame) : it.file;
    mu::object o{{"file", it.file}, {"name", name}, {"name_html", breakable(name)}};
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
    o["verdict"] = verdict_word(*passes_all(it, tolerance));
    return o;
}

// A peak as its line gives it ("121.34"), under the data-value its JSON has.
void set_peak(mu::object &o, const std::string &key, const std::optional<double> &ire,
              double limit) {
    if (!ire)
        return;
    const double shown = shown_peak(*ire, limit);
    o[key] = printed("%.2f", shown);
    o[key + "_value"] = json_number(shown);
    o[key + "_over"] = mu::data(*ire > limit);
}

// Peaks in IRE: the largest composite and chroma amplitudes, when they were measured; else,
// when nothing was unsafe, that they lie within the limits (a check measures no such picture).
void set_peaks(mu::object &o, const std::optional<double> &composite,
               const std::optional<double> &chroma, const IreLimits &limits, bool any_unsafe) {
    if (composite && chroma) {
        o["has_peaks"] = mu::data(true);
        set_peak(o, "composite_peak", composite, limits.composite);
        set_peak(o, "chroma_peak", chroma, limits.chroma);
    } else {
        o["peaks_unmeasured"] = any_unsafe ? "not measured" : "within the limits";
    }
}

// "-5..105 %"
std::string range_text(double low, double high) {
    return printed("%g", low) + ".." + printed("%g %%", high);
}

// A level check's figures, under its JSON keys ("rgb_gamut.high"): the pixels outside its range
// when counted, and the lowest and highest met, each as the line writes it.
mu::object range_object(const char *key, const char *name, const char *signal, double low,
                        double high, double lowest, double highest) {
    const auto thousandth = [](double v) { return json_number(std::round(v * 1000) / 1000); };
    return mu::object{{"key", key},
                      {"name", name},
                      {"signal", signal},
                      {"range", range_text(low, high)},
                      {"low", printed("%.1f", lowest)},
                      {"low_value", thousandth(lowest)},
                      {"high", printed("%.1f", highest)},
                      {"high_value", thousandth(highest)},
                      {"low_out", mu::data(lowest < low)},
                      {"high_out", mu::data(highest > high)}};
}

// Both level checks' figures over levels measured (their counts only when `counted`).
mu::list ranges_of(const LevelCounts &m, const Tolerance &tolerance, bool counted) {
    mu::object rgb = range_object("rgb_gamut", "RGB gamut", "R'G'B'", RGB_GAMUT_LOW, RGB_GAMUT_HIGH,
                                  m.rgb_low, m.rgb_high);
    mu::object luma = range_object("luma_range", "luma range", "Y'", LUMA_RANGE_LOW,
                                   LUMA_RANGE_HIGH, m.luma_low, m.luma_high);
    if (counted) {
        Outcome o;
        o.unsafe = 0;
        o.pixels = m.pixels;
        o.levels = m;
        const unsigned failed = failed_checks(o, tolerance);
        for (auto &[r, outside, bit] :
             {std::tuple{&rgb, m.rgb_out, unsigned(RGB_GAMUT_CHECK)},
              std::tuple{&luma, m.luma_out, unsigned(LUMA_RANGE_CHECK)}}) {
            (*r)["counted"] = mu::data(true);
            (*r)["outside"] = grouped(outside);
            (*r)["outside_value"] = std::to_string(outside);
            (*r)["verdict"] = verdict_word((failed & bit) == 0);
        }
    }
    return {rgb, luma};
}

// What an input's card or row says beside its counts: its peaks, and its levels when measured.
void add_measures(mu::object &o, const Outcome &it, const ReportSetup &s) {
    if (!it.unsafe)
        return;
    o["peaks_shown"] = mu::data(true);
    set_peaks(o, it.composite_peak, it.chroma_peak, s.limits, *it.unsafe > 0);
    // Why levels were not measured the checks' table says once.
    if (it.levels)
        o["levels"] = ranges_of(*it.levels, s.tolerance, true);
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
            c.tolerance,
            c.event_gap};
}

void HtmlReport::set_clip(const VideoInfo &clip) {
    std::lock_guard<std::mutex> lock(mutex_);
    clip_ = clip;
}

// Whether a failing frame, not yet added, may be the worst of its event among those shown. The
// frames before it may not all be added: one close enough after the last event's last failing
// frame joins that event whatever comes between, and is its worst only past its worst share;
// any other may start an event.
bool HtmlReport::wants_event_picture(double share, int64_t frame) const {
    const std::vector<Event> &all = events_.events();
    if (!all.empty() && frame - all.back().last - 1 <= std::max<int64_t>(setup_.event_gap, 0) &&
        share <= all.back().worst_share)
        return false;
    if (event_shots_.size() < REPORT_EVENT_PICTURES)
        return true;
    for (const EventShot &e : event_shots_)
        if (share > all[e.event].worst_share)
            return true;
    return false;
}

bool HtmlReport::wants_picture(uint64_t unsafe, uint64_t pixels, bool failing,
                               std::optional<int64_t> frame) const {
    if (setup_.kind == ReportKind::Image)
        return true;
    std::lock_guard<std::mutex> lock(mutex_);
    size_t room = REPORT_WORST_FRAMES;
    if (setup_.kind == ReportKind::Video) {
        if (failing && !first_failing_)
            return true;
        if (failing && frame && wants_event_picture(unsafe_share(unsafe, pixels), *frame))
            return true;
    } else {
        // Those checked are earlier inputs: while they are few, this one may be among the first.
        if (checked_ < REPORT_MOST_PICTURES)
            return true;
        room = failing ? REPORT_MOST_PICTURES : REPORT_WORST_INPUTS;
    }
    // The kept ones are earlier, so a tie leaves them ahead.
    size_t ahead = 0;
    for (const Kept &k : pictured_)
        ahead += share_at_least(k.item, unsafe, pixels);
    return ahead < room;
}

std::optional<ReportPicture> HtmlReport::picture_of(const RasterView &image,
                                                    const RasterView &marks, uint64_t unsafe,
                                                    bool failing,
                                                    std::optional<int64_t> frame) const {
    const uint64_t pixels = uint64_t(image.width) * image.height;
    if (!wants_picture(unsafe, pixels, failing, frame))
        return std::nullopt;
    ReportPicture picture = report_picture(
        image, marks, setup_.kind == ReportKind::Image ? REPORT_IMAGE_BOX : REPORT_CARD_BOX);
    if (wants_scopes(unsafe, pixels, failing, frame))
        picture.scopes = report_scopes(image, marks, setup_.standard, setup_.limits, picture.width);
    return picture;
}

// A video's frame gets scopes while none kept is as bad, or while it may be the worst of an
// event, for only those show them; the frames of a clip are many, and most of those wanted early
// on fall behind. A batch's failing inputs have theirs, as many as their pictures kept.
bool HtmlReport::wants_scopes(uint64_t unsafe, uint64_t pixels, bool failing,
                              std::optional<int64_t> frame) const {
    if (setup_.kind == ReportKind::Image)
        return true;
    if (setup_.kind == ReportKind::Batch)
        return failing;
    std::lock_guard<std::mutex> lock(mutex_);
    const double share = unsafe_share(unsafe, pixels);
    if (failing && frame && wants_event_picture(share, *frame) && wants_event_scopes(share, *frame))
        return true;
    for (const Kept &k : pictured_)
        if (share_at_least(k.item, unsafe, pixels))
            return false;
    return true;
}

namespace {

bool has_scopes(const Outcome &it) {
    return it.picture && it.picture->scopes;
}

} // namespace

// Whether a frame that may be the worst of its event among those shown may be among the events
// whose pictures keep their scopes: while they are fewer than the cap, when it would take the
// place of its event's own, or when it is worse than the least of them.
bool HtmlReport::wants_event_scopes(double share, int64_t frame) const {
    const std::vector<Event> &all = events_.events();
    size_t scoped = 0;
    std::optional<double> least;
    for (const EventShot &e : event_shots_) {
        if (!has_scopes(e.kept.item))
            continue;
        scoped++;
        const double worst = all[e.event].worst_share;
        least = least ? std::min(*least, worst) : worst;
        if (e.event + 1 == all.size() &&
            frame - all.back().last - 1 <= std::max<int64_t>(setup_.event_gap, 0))
            return true;
    }
    return scoped < REPORT_EVENT_SCOPES || share > *least;
}

// Past the cap, the event whose worst frame is least bad, the later of equals, drops its
// scopes; they never come back, for its worst frame only gets further behind.
void HtmlReport::keep_event_scopes() {
    const std::vector<Event> &all = events_.events();
    for (;;) {
        size_t scoped = 0;
        std::optional<size_t> least;
        for (size_t j = 0; j < event_shots_.size(); j++) {
            if (!has_scopes(event_shots_[j].kept.item))
                continue;
            scoped++;
            if (!least || all[event_shots_[j].event].worst_share <=
                              all[event_shots_[*least].event].worst_share)
                least = j;
        }
        if (scoped <= REPORT_EVENT_SCOPES)
            return;
        event_shots_[*least].kept.item.picture->scopes.reset();
    }
}

// Of a video's pictures kept as the worst, only the worst frame's keep their scopes; those of
// each event's worst frame are kept with it, of at most REPORT_EVENT_SCOPES events. A worse frame
// comes with its own, so those of the others are never wanted again.
void HtmlReport::keep_scopes() {
    if (setup_.kind != ReportKind::Video)
        return;
    for (size_t k = 1; k < pictured_.size(); k++)
        if (pictured_[k].item.picture)
            pictured_[k].item.picture->scopes.reset();
}

void Extremes::add(const std::optional<double> &composite, const std::optional<double> &chroma,
                   const std::optional<LevelCounts> &measured) {
    const auto larger = [](std::optional<double> &most, const std::optional<double> &v) {
        if (v && (!most || *v > *most))
            most = v;
    };
    larger(composite_peak, composite);
    larger(chroma_peak, chroma);
    if (!measured)
        return;
    if (!levels) {
        levels = *measured;
        return;
    }
    levels->rgb_low = std::min(levels->rgb_low, measured->rgb_low);
    levels->rgb_high = std::max(levels->rgb_high, measured->rgb_high);
    levels->luma_low = std::min(levels->luma_low, measured->luma_low);
    levels->luma_high = std::max(levels->luma_high, measured->luma_high);
}

// Over every item checked, and over the failing frames of the event a failing one is in.
void HtmlReport::add_extremes(const Outcome &it, bool fails) {
    if (!it.unsafe)
        return;
    extremes_.add(it);
    if (setup_.kind != ReportKind::Video || !fails || events_.events().empty())
        return;
    event_extremes_.resize(events_.events().size());
    event_extremes_.back().add(it);
}

bool HtmlReport::every_picture() const {
    return setup_.kind == ReportKind::Image ||
           (setup_.kind == ReportKind::Batch && checked_ <= REPORT_MOST_PICTURES);
}

// Worse first: a larger unsafe share (for the frames of a clip, more unsafe pixels), then the
// earlier.
bool HtmlReport::worse(const Kept &a, const Kept &b) const {
    const Outcome &x = a.item, &y = b.item;
    using Wide = unsigned __int128;
    const Wide l = Wide(x.unsafe.value_or(0)) * y.pixels, r = Wide(y.unsafe.value_or(0)) * x.pixels;
    return l != r ? l > r : a.order < b.order;
}

// The table's rank: failing inputs, worst first; then those that could not be checked, in
// order; then those that pass, worst first.
bool HtmlReport::listed_before(const Kept &a, const Kept &b) const {
    auto group = [&](const Outcome &it) { return over_tolerance(it) ? 0 : it.unsafe ? 2 : 1; };
    const int ga = group(a.item), gb = group(b.item);
    if (ga != gb)
        return ga < gb;
    return ga == 1 ? a.order < b.order : worse(a, b);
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
    std::sort(pictured_.begin(), pictured_.end(),
              [&](const Kept &a, const Kept &b) { return worse(a, b); });
    const size_t n = std::min(pictured_.size(), worst_kept());
    std::vector<Kept> keep;
    for (size_t k = 0; k < pictured_.size(); k++)
        if (k < n || (first_failing_ && pictured_[k].order == first_failing_->order))
            keep.push_back(std::move(pictured_[k]));
    pictured_ = std::move(keep);
}

namespace {

// Keeps the first `most` of v by `before` once it holds twice as many, so that each item costs
// a constant share of a partition however many come.
template <typename T, typename Before> void trim(std::vector<T> &v, size_t most, Before before) {
    if (v.size() < 2 * most)
        return;
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(most), v.end(), before);
    v.resize(most);
}

// The first `most` of v by `before`, in that order.
template <typename T, typename Before>
std::vector<const T *> first_of(const std::vector<T> &v, size_t most, Before before) {
    std::vector<const T *> out;
    for (const T &x : v)
        out.push_back(&x);
    std::sort(out.begin(), out.end(), [&](const T *a, const T *b) { return before(*a, *b); });
    if (out.size() > most)
        out.resize(most);
    return out;
}

// The item without its picture, for what only shows its figures.
Outcome figures_of(const Outcome &it) {
    Outcome o = it;
    o.picture.reset();
    return o;
}

} // namespace

void HtmlReport::keep_row(const Kept &k) {
    rows_.push_back({k.order, figures_of(k.item)});
    trim(rows_, REPORT_MOST_ROWS,
         [&](const Kept &a, const Kept &b) { return listed_before(a, b); });
}

void HtmlReport::keep_bar(const Kept &k) {
    bars_.push_back({k.order, figures_of(k.item)});
    trim(bars_, REPORT_PLOT_BARS, [&](const Kept &a, const Kept &b) { return worse(a, b); });
}

// The event's worst frame so far takes the place of the one before; past the cap, the event
// whose worst frame is least bad goes, the later of equals.
void HtmlReport::keep_event_shot(size_t event, const Kept &k) {
    if (!event_shots_.empty() && event_shots_.back().event == event)
        event_shots_.back().kept = k;
    else
        event_shots_.push_back({event, k});
    keep_event_scopes();
    if (event_shots_.size() <= REPORT_EVENT_PICTURES)
        return;
    const std::vector<Event> &all = events_.events();
    size_t least = 0;
    for (size_t j = 1; j < event_shots_.size(); j++)
        if (all[event_shots_[j].event].worst_share <= all[event_shots_[least].event].worst_share)
            least = j;
    event_shots_.erase(event_shots_.begin() + std::ptrdiff_t(least));
}

// Frames in their order: each point is the worst of its run of plot_step_ frames (the first of
// the largest unsafe share), or the run's first frame when none of it was checked, with the
// largest peaks of the run and every check that any of its frames fails. When the points are
// all full and as many as the plot takes, pairs merge and the runs double.
void HtmlReport::add_point(const Outcome &it) {
    auto worse_point = [](const Outcome &a, const Outcome &b) {
        if (!b.unsafe)
            return true;
        return a.unsafe && share_at_least(a, *b.unsafe, b.pixels);
    };
    const unsigned checks = it.unsafe ? failed_checks(it, setup_.tolerance) : 0;
    if (!points_.empty() && in_last_point_ < plot_step_) {
        if (!worse_point(points_.back(), it))
            points_.back() = figures_of(it);
        point_runs_.back().checks |= checks;
        point_runs_.back().peaks.add(it);
        in_last_point_++;
        return;
    }
    static_assert(REPORT_PLOT_POINTS % 2 == 0, "the points merge in pairs");
    if (points_.size() == REPORT_PLOT_POINTS) {
        std::vector<Outcome> merged;
        std::vector<PointRun> runs;
        for (size_t i = 0; i < points_.size(); i += 2) {
            merged.push_back(
                std::move(worse_point(points_[i], points_[i + 1]) ? points_[i] : points_[i + 1]));
            PointRun run = point_runs_[i];
            run.checks |= point_runs_[i + 1].checks;
            run.peaks.add(point_runs_[i + 1].peaks);
            runs.push_back(run);
        }
        points_ = std::move(merged);
        point_runs_ = std::move(runs);
        plot_step_ *= 2;
    }
    points_.push_back(figures_of(it));
    point_runs_.push_back({checks, {}});
    point_runs_.back().peaks.add(it);
    in_last_point_ = 1;
}

void HtmlReport::add(Outcome item) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t i = added_++;
    const bool fails = over_tolerance(item);
    failing_ += fails;
    checked_ += item.unsafe.has_value();
    if (setup_.kind == ReportKind::Batch && fails && failing_names_.size() < 5)
        failing_names_.push_back(item.file);
    if (setup_.kind == ReportKind::Video && fails && !first_failing_)
        first_failing_ = Kept{i, figures_of(item)};
    if (!item.unsafe && errors_.size() < REPORT_MOST_ERRORS)
        errors_.push_back({i, figures_of(item)});
    if (setup_.kind == ReportKind::Video && item.frame) {
        add_point(item);
        // As the lines find the events: by the share of what the verdict judges.
        const std::optional<uint64_t> judged = judged_unsafe(item);
        events_.add(*item.frame, item.time, item.timecode, fails,
                    judged ? unsafe_share(*judged, item.pixels) : 0,
                    failed_checks(item, setup_.tolerance), item.composite_peak, item.chroma_peak);
        if (fails && events_.events().back().worst == *item.frame)
            keep_event_shot(events_.events().size() - 1, Kept{i, item});
    }
    add_extremes(item, fails);
    Kept k{i, std::move(item)};
    if (setup_.kind == ReportKind::Batch) {
        keep_row(k);
        if (k.item.unsafe)
            keep_bar(k);
    }
    // While a batch shows every picture, an input checked without one still has its card.
    if (!k.item.unsafe || (!k.item.picture && !every_picture()))
        return;
    pictured_.push_back(std::move(k));
    keep_worst();
    keep_scopes();
}

// Whether the item fails the tolerance; one that could not be checked does not.
bool HtmlReport::over_tolerance(const Outcome &it) const {
    return passes_all(it, setup_.tolerance) == false; // any check the frame ran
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
    if (fails > 0 && t.rgb_gamut_failing)
        why = grouped(fails) + " of " + grouped(t.inputs) + " " + what +
              " fail a check by the tolerance of " + tolerance + " % (composite " +
              grouped(t.composite_failing) + ", RGB gamut " + grouped(*t.rgb_gamut_failing) +
              ", luma range " + grouped(t.luma_range_failing.value_or(0)) + ")";
    else if (fails > 0)
        why = grouped(fails) + " of " + grouped(t.inputs) + " " + what + " have more " +
              "unsafe pixels than the tolerance of " + tolerance + " % allows";
    else if (t.unusable == 0)
        why = std::string(t.inputs == 1 ? "The " : "All ") + grouped(t.inputs) + " " + what +
              (t.inputs == 1 ? " is" : " are") + " within the tolerance of " + tolerance + " %";
    else
        why = "No " + std::string(count_word(kind, 1)) + " checked fails";
    if (kind == ReportKind::Video && first_failing_) {
        const Outcome &f = first_failing_->item;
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
    for (const std::string &file : failing_names_)
        names += (names.empty() ? "" : ", ") + file;
    if (failing_ > failing_names_.size() && !names.empty())
        names += " and " + grouped(failing_ - failing_names_.size()) + " more";
    return names;
}

std::vector<const HtmlReport::Kept *> HtmlReport::shown() const {
    std::vector<const Kept *> out;
    for (const Kept &k : pictured_)
        out.push_back(&k);
    if (every_picture())
        std::sort(out.begin(), out.end(),
                  [](const Kept *a, const Kept *b) { return a->order < b->order; });
    return out;
}

size_t HtmlReport::failing_among(const std::vector<const Kept *> &shown) const {
    size_t n = 0;
    for (const Kept *k : shown)
        n += over_tolerance(k->item);
    return n;
}

std::string HtmlReport::pictures_title(const std::vector<const Kept *> &shown,
                                       bool after_events) const {
    if (setup_.kind == ReportKind::Video) {
        // Kept past the worst ones, and not shown as an event's.
        const bool apart = first_failing_ && pictured_.size() > REPORT_WORST_FRAMES &&
                           pictured_.back().order == first_failing_->order && !shown.empty() &&
                           shown.back()->order == first_failing_->order;
        const size_t ranked = shown.size() - (apart ? 1 : 0);
        return "The " + std::to_string(ranked) + (after_events ? " other" : "") + " frame" +
               (ranked == 1 ? "" : "s") + " with the most unsafe pixels" +
               (apart ? ", and the first failing one" : "");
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

std::string HtmlReport::pictures_note(const std::vector<const Kept *> &shown) const {
    if (setup_.kind == ReportKind::Video)
        return "Worst first; ties in the order of the frames.";
    if (setup_.kind == ReportKind::Image || every_picture())
        return "";
    const size_t failing_shown = failing_among(shown);
    std::string note = "Worst first; ties in the order given. The pictures of " +
                       grouped(checked_ - shown.size()) + " inputs are left out";
    if (failing_ > failing_shown)
        note += ", " + grouped(failing_ - failing_shown) + " failing ones among them";
    return note + (added_ <= REPORT_MOST_ROWS
                       ? "; the table below lists every input."
                       : "; the table below lists the worst, and the JSON lines (--json) every "
                         "input.");
}

std::vector<const HtmlReport::Kept *> HtmlReport::table() const {
    std::vector<const Kept *> rows = first_of(
        rows_, REPORT_MOST_ROWS, [&](const Kept &a, const Kept &b) { return listed_before(a, b); });
    std::sort(rows.begin(), rows.end(),
              [](const Kept *a, const Kept *b) { return a->order < b->order; });
    return rows;
}

std::string HtmlReport::table_title(size_t listed) const {
    if (listed == added_)
        return "Every input, in the order given";
    const size_t unusable = added_ - checked_;
    if (failing_ + unusable <= listed)
        return "The " + grouped(listed) + " of " + grouped(added_) +
               " inputs that fail, could not be checked or come closest, in the order given";
    return "The " + grouped(listed) + " of " + grouped(added_) +
           " inputs that fail worst or could not be checked, in the order given";
}

// The row after the table's, which counts those left out: "and 38 512 more that pass, listed
// in the JSON lines (--json)".
std::string HtmlReport::table_rest(const std::vector<const Kept *> &listed) const {
    if (listed.size() == added_)
        return "";
    size_t failing = failing_, unusable = added_ - checked_;
    for (const Kept *k : listed) {
        failing -= over_tolerance(k->item);
        unusable -= !k->item.unsafe;
    }
    const size_t left = added_ - listed.size(), passing = left - failing - unusable;
    std::vector<std::string> parts;
    if (failing > 0)
        parts.push_back(grouped(failing) + " failing");
    if (unusable > 0)
        parts.push_back(grouped(unusable) + " that could not be checked");
    if (passing > 0)
        parts.push_back(grouped(passing) + " that pass");
    std::string text = "and " + grouped(left) + " more";
    if (parts.size() == 1)
        text +=
            " " + (failing > 0 ? std::string("failing") : parts[0].substr(parts[0].find(' ') + 1));
    else {
        text += " (";
        for (size_t i = 0; i < parts.size(); i++)
            text += (i == 0 ? "" : ", ") + parts[i];
        text += ")";
    }
    return text + ", listed in the JSON lines (--json)";
}

// The plot of the items' unsafe shares against the tolerance: a line over a video's frames,
// bars over a batch's worst inputs, largest first, each labelled with its share.
nlohmann::json HtmlReport::plot_data() const {
    const bool video = setup_.kind == ReportKind::Video;
    nlohmann::json plot = {{"kind", video ? "video" : "batch"},
                           {"tolerance", setup_.tolerance.percent()}};
    nlohmann::json xs = nlohmann::json::array(), ys = nlohmann::json::array(),
                   texts = nlohmann::json::array();
    auto share_of = [](const Outcome &it) {
        return it.unsafe ? nlohmann::json(unsafe_share(*it.unsafe, it.pixels))
                         : nlohmann::json(nullptr);
    };
    if (video) {
        // Beside each share, the frame's peaks as its line gives them (none where it has no
        // unsafe pixel, which lies within the limits), and the checks it fails.
        const IreLimits &limits = setup_.limits;
        nlohmann::json composite = nlohmann::json::array(), chroma = nlohmann::json::array(),
                       checks = nlohmann::json::array();
        const auto peak = [](const std::optional<double> &ire, double limit) {
            return ire ? nlohmann::json(shown_peak(*ire, limit)) : nlohmann::json(nullptr);
        };
        for (const Outcome &it : points_) {
            xs.push_back(it.frame.value_or(0));
            ys.push_back(share_of(it));
            texts.push_back(it.timecode);
        }
        for (const PointRun &run : point_runs_) {
            composite.push_back(peak(run.peaks.composite_peak, limits.composite));
            chroma.push_back(peak(run.peaks.chroma_peak, limits.chroma));
            checks.push_back(run.checks);
        }
        plot["x"] = xs;
        plot["timecodes"] = texts;
        plot["composite"] = composite;
        plot["chroma"] = chroma;
        plot["checks"] = checks;
        plot["limits"] = {limits.composite, limits.chroma};
        plot["levels"] = extremes_.levels.has_value();
        plot["frames_per_point"] = plot_step_;
        // A shaded box for each event, from its first frame to its last; past the plot's
        // points, a box stands for several events in a row, as a point for several frames.
        const std::vector<Event> &all = events_.events();
        const size_t per_box = (all.size() + REPORT_PLOT_POINTS - 1) / REPORT_PLOT_POINTS;
        nlohmann::json boxes = nlohmann::json::array();
        for (size_t i = 0; i < all.size(); i += per_box)
            boxes.push_back({all[i].first, all[std::min(all.size(), i + per_box) - 1].last});
        plot["events"] = boxes;
    } else {
        for (const Kept *k : first_of(bars_, REPORT_PLOT_BARS,
                                      [&](const Kept &a, const Kept &b) { return worse(a, b); })) {
            xs.push_back(k->item.file);
            ys.push_back(share_of(k->item));
            texts.push_back(page_share(unsafe_share(*k->item.unsafe, k->item.pixels)));
        }
        plot["labels"] = xs;
        plot["texts"] = texts;
    }
    plot["y"] = ys;
    return plot;
}

std::string HtmlReport::plot_title() const {
    if (setup_.kind == ReportKind::Video)
        return plot_step_ == 1 ? "Unsafe pixels of each frame, with the tolerance"
                               : "Unsafe pixels of the worst frame of each " +
                                     std::to_string(plot_step_) + ", with the tolerance";
    if (checked_ <= REPORT_PLOT_BARS)
        return "Unsafe pixels of each input, largest first, with the tolerance";
    return "The " + std::to_string(REPORT_PLOT_BARS) + " of " + grouped(checked_) +
           " inputs with the most unsafe pixels, with the tolerance";
}

namespace {

// The summary's table: the figures the JSON summary gives, under its keys.
// A clip with its facts has its colours among them.
mu::list summary_rows(const ReportSetup &s, const Summary &t, bool facts_apart) {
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
        summary_row("Check took", "seconds", json_number(t.seconds), printed("%.2f s", t.seconds)));
    if (video && !facts_apart)
        rows.push_back(summary_row("Colours", "colour", t.colour, t.colour));
    if (!t.cut.empty())
        rows.push_back(summary_row("Cut", "cut", t.cut, t.cut));
    return rows;
}

// The checks' table: each check's limits, how many failed it, the most met, its verdict. The
// composite check's peaks are the largest of its inputs' or frames' (theirs as their lines give
// them), the levels' the lowest and highest met; with the levels unmeasured by construction,
// why.
mu::list check_rows(const ReportSetup &s, const Summary &t, const Extremes &most) {
    const auto row = [](const char *key, const std::string &name, const std::string &limits,
                        const char *field, size_t failing) {
        return mu::object{{"key", key},
                          {"name", name},
                          {"limits", limits},
                          {"failing_field", field},
                          {"failing", grouped(failing)},
                          {"failing_value", std::to_string(failing)},
                          {"verdict", verdict_word(failing == 0)}};
    };
    mu::list rows;
    mu::object composite = row("composite", "Composite and chroma",
                               "at most " + printed("%g", s.limits.composite) + " / " +
                                   printed("%g IRE", s.limits.chroma),
                               "composite_failing", t.composite_failing);
    set_peaks(composite, most.composite_peak, most.chroma_peak, s.limits, t.unsafe > 0);
    rows.push_back(composite);
    if (t.rgb_gamut_failing && most.levels) {
        const mu::list ranges = ranges_of(*most.levels, s.tolerance, false);
        for (size_t i = 0; i < 2; i++) {
            const bool rgb = i == 0;
            mu::object r = row(rgb ? "rgb_gamut" : "luma_range", rgb ? "RGB gamut" : "Luma range",
                               rgb ? range_text(RGB_GAMUT_LOW, RGB_GAMUT_HIGH)
                                   : range_text(LUMA_RANGE_LOW, LUMA_RANGE_HIGH),
                               rgb ? "rgb_gamut_failing" : "luma_range_failing",
                               rgb ? *t.rgb_gamut_failing : t.luma_range_failing.value_or(0));
            r["range"] = mu::list{ranges[i]};
            rows.push_back(r);
        }
    }
    return rows;
}

// The places a picture points at, drawn over it in the image's pixels: a box around a region,
// a ring around what is too small to see, with where it is. Lines and words keep their size on
// the screen however the picture is scaled: `unit` image pixels are about one screen pixel.
mu::list places_of(const ReportPicture &p, uint32_t enlarged) {
    const double unit = double(p.image_width) / (double(p.width) * enlarged);
    mu::list out;
    size_t n = 0;
    struct Box {
        double x, y, w, h;
    };
    std::vector<Box> labels;
    for (const UnsafePlace &u : p.places) {
        mu::object o{{"n", std::to_string(++n)},      {"x", std::to_string(u.x)},
                     {"y", std::to_string(u.y)},      {"w", std::to_string(u.width)},
                     {"h", std::to_string(u.height)}, {"unsafe", std::to_string(u.unsafe)}};
        const double cx = u.x + u.width / 2.0, cy = u.y + u.height / 2.0;
        const double pad = 3 * unit;
        if (u.ring) {
            const double r = std::max(9 * unit, std::max(u.width, u.height) / 2.0 + pad);
            o["ring"] = mu::data(true);
            o["cx"] = printed("%.1f", cx);
            o["cy"] = printed("%.1f", cy);
            o["r"] = printed("%.1f", r);
            // The words beside the ring, inside the picture.
            const bool left = cx > p.image_width * 0.6, above = cy > p.image_height * 0.8;
            const double tx = left ? cx - r - 2 * unit : cx + r + 2 * unit;
            const double ty = above ? cy - r : cy + 4 * unit;
            o["tx"] = printed("%.1f", tx);
            o["ty"] = printed("%.1f", ty);
            o["anchor"] = left ? "end" : "start";
            // A label over another one's is left out: its ring still shows.
            const std::string words = std::to_string(u.x) + ", " + std::to_string(u.y);
            const double tw = 7.5 * unit * double(words.size()), th = 12 * unit;
            const Box label{left ? tx - tw : tx, ty - th, tw, th};
            bool apart = true;
            for (const Box &b : labels)
                apart = apart && (label.x + label.w <= b.x || b.x + b.w <= label.x ||
                                  label.y + label.h <= b.y || b.y + b.h <= label.y);
            o["label"] = mu::data(apart);
            if (apart)
                labels.push_back(label);
        } else {
            o["bx"] = printed("%.1f", u.x - pad);
            o["by"] = printed("%.1f", u.y - pad);
            o["bw"] = printed("%.1f", u.width + 2 * pad);
            o["bh"] = printed("%.1f", u.height + 2 * pad);
            o["ring"] = mu::data(false);
        }
        o["font"] = printed("%.1f", 12 * unit);
        o["stroke"] = printed("%.1f", 2 * unit);
        out.push_back(o);
    }
    return out;
}

// The scopes beside a card's picture, each with its labels over it and its caption.
mu::list scopes_of(const ReportScopes &s) {
    mu::list out;
    for (const auto &[kind, title, p] : {std::tuple{"vectorscope", "Vectorscope", &s.vectorscope},
                                         std::tuple{"waveform", "Waveform", &s.waveform}}) {
        if (p->png.empty())
            continue;
        mu::list labels;
        for (const ScopeLabel &l : p->labels)
            labels.push_back(mu::object{{"text", l.text},
                                        {"kind", l.kind},
                                        {"x", printed("%.2f", l.x)},
                                        {"y", printed("%.2f", l.y)}});
        out.push_back(mu::object{{"kind", kind},
                                 {"title", title},
                                 {"src", "data:image/png;base64," + base64(p->png)},
                                 {"width", std::to_string(p->width)},
                                 {"height", std::to_string(p->height)},
                                 {"labels", labels},
                                 {"caption", p->caption}});
    }
    return out;
}

double frame_seconds_of(const std::optional<VideoInfo> &clip) {
    return clip ? clip->frame_seconds() : 0;
}

// "00:01:23.456 (83.456 s)" for a minute or more, else "4.000 s".
std::string duration_text(double seconds) {
    if (seconds < 60)
        return printed("%.3f s", seconds);
    const auto whole = int64_t(seconds);
    char text[64];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%06.3f (%.3f s)", (long long)(whole / 3600),
                  (long long)(whole / 60 % 60), seconds - double(whole - whole % 60), seconds);
    return text;
}

// "25 fps", "29.97 fps (30000/1001)"
std::string rate_text(const VideoInfo &v) {
    if (v.rate_num <= 0)
        return "unknown";
    const std::string fps = printed("%.3f", v.frame_rate());
    std::string shown = fps.substr(0, fps.find_last_not_of('0') + 1);
    if (shown.back() == '.')
        shown.pop_back();
    return shown + " fps" +
           (v.rate_den == 1
                ? ""
                : " (" + std::to_string(v.rate_num) + "/" + std::to_string(v.rate_den) + ")");
}

// The clip's facts: its file, its stream, its length, where its timecodes count from and how
// its colours were read. Those the JSON summary has are under its keys.
mu::list clip_facts(const VideoInfo &v, const Summary &t) {
    const auto or_unknown = [](const std::string &x) { return x.empty() ? "unknown" : x; };
    mu::list rows;
    rows.push_back(summary_row("Container", "container", v.container, or_unknown(v.container)));
    rows.push_back(
        summary_row("Codec", "codec", v.codec,
                    or_unknown(v.codec) + (v.pixel_format.empty() ? "" : " · " + v.pixel_format)));
    rows.push_back(summary_row("Size", "size",
                               std::to_string(v.width) + "x" + std::to_string(v.height),
                               std::to_string(v.width) + " × " + std::to_string(v.height)));
    rows.push_back(summary_row("Rate", "rate",
                               std::to_string(v.rate_num) + "/" + std::to_string(v.rate_den),
                               rate_text(v)));
    rows.push_back(summary_row("Duration", "duration",
                               v.duration < 0 ? "" : json_number(v.duration),
                               v.duration < 0 ? "unknown" : duration_text(v.duration)));
    if (v.frame_count >= 0)
        rows.push_back(summary_row(
            "Frames in the file", "frame_count", std::to_string(v.frame_count),
            (v.frame_count_estimated ? "about " : "") + grouped(uint64_t(v.frame_count))));
    rows.push_back(summary_row("Start timecode", "start_timecode", t.start_timecode,
                               t.start_timecode.empty() ? "none at this rate" : t.start_timecode));
    if (!t.start_timecode.empty())
        rows.push_back(
            summary_row("Timecode", "timecode_tagged", t.timecode_tagged ? "true" : "false",
                        t.timecode_tagged ? "tagged in the file"
                                          : "none in the file: counted from 00:00:00:00"));
    const VideoColour &c = v.colour;
    rows.push_back(summary_row("Colour tags", "colour_tags", "",
                               "matrix " + or_unknown(c.matrix) + " · range " +
                                   or_unknown(c.range) + " · transfer " + or_unknown(c.transfer) +
                                   " · primaries " + or_unknown(c.primaries)));
    rows.push_back(summary_row("Colours as read", "colour", t.colour, t.colour));
    return rows;
}

// The events' table: what each event's JSON line says, under its keys; with levels, the lowest
// and highest of its failing frames' too.
mu::list event_rows(const std::vector<Event> &all, double frame_seconds, const ReportSetup &s,
                    const std::vector<Extremes> &most, bool levels) {
    mu::list rows;
    for (size_t i = 0; i < all.size() && i < REPORT_MOST_ROWS; i++) {
        const Event &e = all[i];
        std::string keys;
        for (const auto &[bit, key] :
             {std::pair<unsigned, const char *>{COMPOSITE_CHECK, "composite"},
              {RGB_GAMUT_CHECK, "rgb_gamut"},
              {LUMA_RANGE_CHECK, "luma_range"}})
            if (e.checks & bit) {
                if (!keys.empty())
                    keys += ',';
                keys += key;
            }
        const double seconds = event_seconds(e, frame_seconds);
        const auto number = [](int64_t n) { return std::to_string(n); };
        mu::object row{
            {"event", std::to_string(i + 1)},
            {"first_frame", number(e.first)},
            {"last_frame", number(e.last)},
            {"first_timecode", e.first_timecode},
            {"last_timecode", e.last_timecode},
            {"first_in", e.first_timecode.empty() ? time_text(e.first_time) : e.first_timecode},
            {"last_in", e.last_timecode.empty() ? time_text(e.last_time) : e.last_timecode},
            {"frames", number(e.last - e.first + 1)},
            {"failing_frames", number(e.failing)},
            {"duration_value", json_number(seconds)},
            {"duration", printed("%.3f s", seconds)},
            {"worst_frame", number(e.worst)},
            {"worst_share_value", json_number(e.worst_share)},
            {"worst_share", page_share(e.worst_share)},
            {"failed_checks_value", keys},
            {"failed_checks", check_names(e.checks)}};
        set_peaks(row, e.composite_peak, e.chroma_peak, s.limits,
                  (e.checks & COMPOSITE_CHECK) != 0);
        if (levels) {
            row["has_levels"] = mu::data(true);
            if (i < most.size() && most[i].levels)
                row["levels"] = ranges_of(*most[i].levels, s.tolerance, false);
        }
        rows.push_back(row);
    }
    return rows;
}

// An item's card: its facts, its time for a frame, and its picture enlarged to fill the box.
mu::object card(const Outcome &it, bool first, const ReportSetup &s, PictureBox box) {
    mu::object o = facts_of(it, s.tolerance);
    add_measures(o, it, s);
    o["first"] = mu::data(first);
    if (it.frame) {
        o["time"] = time_text(it.time);
        o["time_value"] = json_number(it.time);
        if (!it.timecode.empty())
            o["timecode"] = it.timecode;
    }
    if (it.picture && !it.picture->png.empty()) {
        const ReportPicture &p = *it.picture;
        const uint32_t k = enlargement(p, box);
        o["src"] = "data:image/png;base64," + base64(p.png);
        o["width"] = std::to_string(p.width * k);
        o["height"] = std::to_string(p.height * k);
        if (!p.places.empty() && p.image_width > 0 && p.width > 0) {
            o["places"] = places_of(p, k);
            o["view"] = std::to_string(p.image_width) + " " + std::to_string(p.image_height);
        }
        if (p.scopes) {
            o["has_scopes"] = mu::data(true);
            o["scopes"] = scopes_of(*p.scopes);
        }
    }
    return o;
}

// The height of a card's picture, as card enlarges it; 0 without one.
uint32_t card_height(const Outcome &it, PictureBox box) {
    if (!it.picture || it.picture->png.empty())
        return 0;
    return it.picture->height * enlargement(*it.picture, box);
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
    page.set("scope_limit", std::to_string(SCOPE_LIMIT_COLOUR[0]) + ", " +
                                std::to_string(SCOPE_LIMIT_COLOUR[1]) + ", " +
                                std::to_string(SCOPE_LIMIT_COLOUR[2]));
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
        page.set("failing_names", breakable(names));
    set_test(page, s);
    page.set("summary", summary_rows(s, t, clip_.has_value()));
    page.set("checks", check_rows(s, t, extremes_));
    if (!t.levels_note.empty())
        page.set("summary_levels_note", t.levels_note);
    page.set("has_levels", mu::data(extremes_.levels.has_value()));
    page.set("rgb_gamut_range", range_text(RGB_GAMUT_LOW, RGB_GAMUT_HIGH));
    page.set("luma_range_range", range_text(LUMA_RANGE_LOW, LUMA_RANGE_HIGH));
    // The figures that tables and cards share.
    page.set(
        "peaks_part",
        std::string("{{#has_peaks}}<span class=\"peak{{#composite_peak_over}} "
                    "over{{/composite_peak_over}}\" "
                    "data-field=\"composite_peak_ire\" data-value=\"{{composite_peak_value}}\">"
                    "{{composite_peak}}</span> / <span class=\"peak{{#chroma_peak_over}} "
                    "over{{/chroma_peak_over}}\" data-field=\"chroma_peak_ire\" "
                    "data-value=\"{{chroma_peak_value}}\">{{chroma_peak}}</span>{{/has_peaks}}"
                    "{{^has_peaks}}{{peaks_unmeasured}}{{/has_peaks}}"));
    page.set("range_part",
             std::string(
                 "{{signal}} <span class=\"level{{#low_out}} over{{/low_out}}\" "
                 "data-field=\"{{key}}.low\" "
                 "data-value=\"{{low_value}}\">{{low}}</span> to <span class=\"level{{#high_out}} "
                 "over{{/high_out}}\" data-field=\"{{key}}.high\" data-value=\"{{high_value}}\">"
                 "{{high}}</span> %"));

    const PictureBox box = s.kind == ReportKind::Image ? REPORT_IMAGE_BOX : REPORT_CARD_BOX;
    uint32_t tallest = 0; // the cards' pictures share one height, so that rows line up
    // Each event's worst frame first, so that none goes unseen; then the worst of the others.
    std::set<size_t> of_events;
    mu::list event_cards;
    for (const EventShot &e : event_shots_) {
        mu::object o = card(e.kept.item, false, s, box);
        o["event"] = std::to_string(e.event + 1);
        event_cards.push_back(o);
        of_events.insert(e.kept.order);
        tallest = std::max(tallest, card_height(e.kept.item, box));
    }
    std::vector<const Kept *> pictured;
    for (const Kept *k : shown())
        if (!of_events.count(k->order))
            pictured.push_back(k);
    mu::list cards;
    for (const Kept *k : pictured) {
        const bool first = first_failing_ && first_failing_->order == k->order;
        cards.push_back(card(k->item, first, s, box));
        tallest = std::max(tallest, card_height(k->item, box));
    }
    page.set("single", mu::data(s.kind == ReportKind::Image));
    page.set("shot_height", std::to_string(tallest == 0 ? box.height : tallest));
    mu::list groups;
    if (s.kind == ReportKind::Video && !events_.events().empty()) {
        const std::vector<Event> &all = events_.events();
        page.set("has_events", mu::data(true));
        page.set("events", event_rows(all, frame_seconds_of(clip_), s, event_extremes_,
                                      extremes_.levels.has_value()));
        page.set("events_title", all.size() == 1 ? std::string("The event")
                                                 : "The " + grouped(all.size()) + " events");
        if (all.size() > REPORT_MOST_ROWS)
            page.set("events_rest", "and " + grouped(all.size() - REPORT_MOST_ROWS) +
                                        " more, listed in the JSON lines (--json)");
        mu::object group{{"items", event_cards}};
        group["pictures_title"] =
            event_shots_.size() == all.size()
                ? std::string(all.size() == 1 ? "The worst frame of the event"
                                              : "The worst frame of each event")
                : "The worst frames of the " + grouped(event_shots_.size()) + " of " +
                      grouped(all.size()) + " events whose worst frame is worst";
        group["marked"] = mu::data(true);
        groups.push_back(group);
    }
    if (!pictured.empty() || of_events.empty()) {
        mu::object group{{"items", cards},
                         {"pictures_title", pictures_title(pictured, !of_events.empty())}};
        if (const std::string note = pictures_note(pictured); !note.empty())
            group["pictures_note"] = note;
        group["marked"] = mu::data(true);
        groups.push_back(group);
    }
    page.set("groups", groups);
    if (clip_) {
        page.set("has_clip", mu::data(true));
        page.set("clip_facts", clip_facts(*clip_, t));
    }

    mu::list failures;
    for (const Kept &k : errors_)
        failures.push_back(facts_of(k.item, s.tolerance));
    page.set("failures", failures);
    page.set("has_failures", mu::data(!errors_.empty()));
    if (const size_t unusable = added_ - checked_; unusable > errors_.size())
        page.set("failures_rest", "and " + grouped(unusable - errors_.size()) + " more");
    if (s.kind == ReportKind::Batch) {
        const std::vector<const Kept *> listed = table();
        mu::list rows;
        for (const Kept *k : listed) {
            mu::object row = facts_of(k->item, s.tolerance);
            add_measures(row, k->item, s);
            rows.push_back(row);
        }
        page.set("rows", rows);
        page.set("has_rows", mu::data(true));
        page.set("rows_title", table_title(listed.size()));
        if (const std::string rest = table_rest(listed); !rest.empty())
            page.set("rows_rest", rest);
    }
    if (s.kind != ReportKind::Image) {
        page.set("plot", mu::data(true));
        page.set("plot_bars", mu::data(s.kind == ReportKind::Batch));
        page.set("plot_title", plot_title());
        page.set("peaks_title", plot_step_ == 1
                                    ? std::string("Peaks of each frame, in IRE, with the limits")
                                    : "The largest peaks of each " + std::to_string(plot_step_) +
                                          " frames, in IRE, with the limits");
        const nlohmann::json plot = plot_data();
        // A bar for each input, each with its label: the plot grows with them, as few as they are.
        const size_t bars = s.kind == ReportKind::Batch ? plot["y"].size() : 0;
        page.set("plot_height",
                 std::to_string(bars == 0 ? 280 : std::max<size_t>(160, 70 + 24 * bars)));
        page.set("plot_json", script_json(plot));
        page.set("chart_js", std::string(chart_js()));
    }
    return render(page);
}

void HtmlReport::write(const Summary &totals) const {
    const std::string text = page(totals);
    std::string error;
    if (!write_file_atomic(setup_.path, std::vector<uint8_t>(text.begin(), text.end()), error))
        throw Failure{2, error};
}

} // namespace vesk::host
