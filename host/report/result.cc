/*
 * Turns the counts of a check or a run into outcomes, adds these up in a summary, and words both
 * as text and JSON. Each verdict starts at judged_unsafe, which picks the count to judge; pass_of
 * holds it against the tolerance, and failed_checks and passes_all add the level checks, so that
 * the text and JSON forms agree. An outcome must be finished before Summary::add takes it, levels
 * included, because add reads its status and levels at once and may keep a copy. Nothing is shared
 * between calls but the Outcome and Summary objects that the caller passes.
 */
#include "host/report/result.h"

#include <cmath>
#include <cstdio>

#include "host/steps/command_output.h"
#include "host/steps/config.h"
#include "host/steps/scan_procedure.h"

namespace vesk::host {

// Leaves changed empty, which is what makes judged_unsafe judge this outcome by unsafe. Status 0
// is a pass and 1 a fail.
Outcome checked_outcome(const std::string &file, uint64_t unsafe, uint64_t pixels,
                        const Tolerance &tolerance) {
    Outcome o;
    o.file = file;
    o.unsafe = unsafe;
    o.pixels = pixels;
    o.status = passes(unsafe, pixels, tolerance) ? 0 : 1;
    return o;
}

Outcome run_outcome(const std::string &file, const Counts &counts, const Tolerance &tolerance) {
    Outcome o;
    o.file = file;
    o.unsafe = counts.unsafe;
    o.pixels = counts.pixels;
    o.changed = counts.changed;
    o.transparent = counts.transparent;
    o.still_unsafe = counts.still_unsafe;
    // A run that cannot say what it left has no verdict to give.
    const std::optional<bool> pass = pass_of(o, tolerance);
    // The empty case is tested first, since pass may only be dereferenced when it holds a value.
    // pass_of reads the fields set above, so it has to come after them.
    o.status = !pass ? 2 : *pass ? 0 : 1;
    return o;
}

// The error must not be empty: Summary::add tells failed work from done work by that string alone.
// The unsafe count stays none, so the work adds nothing to the summary's pixel totals.
Outcome failed_outcome(const std::string &file, const std::string &error, int status) {
    Outcome o;
    o.file = file;
    o.error = error;
    o.status = status;
    return o;
}

// Tests whether changed is present, not its value: a run that changed 0 pixels is still judged by
// what it left.
std::optional<uint64_t> judged_unsafe(const Outcome &o) {
    return o.changed ? o.still_unsafe : o.unsafe;
}

// None means that there is no count to judge, which is different from a fail; callers have to keep
// the two apart.
std::optional<bool> pass_of(const Outcome &o, const Tolerance &tolerance) {
    const std::optional<uint64_t> judged = judged_unsafe(o);
    if (!judged)
        return std::nullopt;
    return passes(*judged, o.pixels, tolerance);
}

namespace {

bool within(uint64_t outside, uint64_t pixels, const Tolerance &tolerance) {
    return passes(outside, pixels, tolerance);
}

} // namespace

unsigned failed_checks(const Outcome &o, const Tolerance &tolerance) {
    // An empty optional never equals false, so an outcome that was not counted does not get the
    // composite bit.
    unsigned failed = pass_of(o, tolerance) == false ? unsigned(COMPOSITE_CHECK) : 0u;
    if (o.levels) {
        // The levels are judged over their own pixel count, levels->pixels, and not over the
        // outcome's pixels.
        if (!within(o.levels->rgb_out, o.levels->pixels, tolerance))
            failed |= RGB_GAMUT_CHECK;
        if (!within(o.levels->luma_out, o.levels->pixels, tolerance))
            failed |= LUMA_RANGE_CHECK;
    }
    return failed;
}

// An outcome whose unsafe pixels were not counted has no verdict, even when its measured levels
// fail. With a count, one failed check of the three is enough for false.
std::optional<bool> passes_all(const Outcome &o, const Tolerance &tolerance) {
    if (!pass_of(o, tolerance))
        return std::nullopt;
    return failed_checks(o, tolerance) == 0;
}

// The levels are stored first because failed_checks reads them from the outcome. Only a status of
// 0 is raised, so an existing 1 or 2 is kept.
void add_levels(Outcome &o, const LevelCounts &levels, const Tolerance &tolerance) {
    o.levels = levels;
    if (o.status == 0 && failed_checks(o, tolerance) != 0)
        o.status = 1;
}

std::string levels_note(const std::string &what) {
    return what + ": the RGB gamut and luma range hold by construction";
}

// Takes one finished outcome into the totals, and must be called once for each. Failed work still
// counts as an input, as unusable, and in the status.
void Summary::add(const Outcome &o, const Tolerance &tolerance) {
    inputs++;
    const bool done = o.error.empty();
    failing += done && passes_all(o, tolerance) == false;
    composite_failing += done && pass_of(o, tolerance) == false;
    if (done && o.levels) {
        const unsigned failed = failed_checks(o, tolerance);
        // The first measured outcome turns none into a number, so 0 means measured with no failure
        // and none means never measured.
        rgb_gamut_failing = rgb_gamut_failing.value_or(0) + ((failed & RGB_GAMUT_CHECK) != 0);
        luma_range_failing = luma_range_failing.value_or(0) + ((failed & LUMA_RANGE_CHECK) != 0);
    }
    // Keeps the first note that is not empty; later ones are dropped.
    if (levels_note.empty())
        levels_note = o.levels_note;
    unusable += !done;
    // A higher status is the worse one (0 pass, 1 fail, 2 no verdict), so the maximum is the worst
    // seen so far.
    status = std::max(status, o.status);
    changed += o.changed.value_or(0);
    if (o.still_unsafe)
        still_unsafe = still_unsafe.value_or(0) + *o.still_unsafe;
    const std::optional<uint64_t> judged = judged_unsafe(o);
    // Strictly greater, so a tie keeps the earlier outcome: of 5, 9 and 9 the second stays.
    // Starting from 0 also means that an outcome with nothing unsafe never becomes the worst, and
    // that a stored worst has a judged count to dereference.
    if (judged && *judged > (worst ? *judged_unsafe(*worst) : 0)) {
        worst = o;
        worst->picture.reset(); // the page keeps the pictures
    }
    // Without an unsafe count the pixels must stay out as well, or they would enlarge the whole
    // that the summary's share is taken of.
    if (!o.unsafe)
        return;
    unsafe += *o.unsafe;
    transparent += o.transparent;
    pixels += o.pixels;
}

// 1.23456789 becomes 1.234568. This also drops the tiny errors that adding and subtracting times
// leaves behind.
double to_microsecond(double seconds) {
    return std::round(seconds * 1e6) / 1e6;
}

// The guard avoids dividing by zero for an empty picture. 3 of 64 gives 4.6875.
double unsafe_share(uint64_t unsafe, uint64_t pixels) {
    return pixels == 0 ? 0.0 : 100.0 * double(unsafe) / double(pixels);
}

// The format must take exactly one double. Text beyond 63 characters is cut off, not written past
// the buffer.
std::string printed(const char *format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Three significant digits, not three decimals: 4.6875 reads "4.69 %", 99.96 reads "100 %", and a
// very small share takes an exponent, as in "1.23e-05 %".
std::string share_text(double share) {
    return printed("%.3g %%", share);
}

const char *verdict_word(bool pass) {
    return pass ? "pass" : "fail";
}

std::string time_text(double seconds) {
    return printed("%.3f s", seconds);
}

std::string frame_name(int64_t index) {
    return "frame " + std::to_string(index);
}

// With a timecode the brackets hold both, as in "frame 12 (0.480 s, 00:00:00:12)".
std::string frame_name(int64_t index, double time, const std::string &timecode) {
    return frame_name(index) + " (" + time_text(time) + (timecode.empty() ? "" : ", " + timecode) +
           ")";
}

// Frame 0 is named like any other, since the test is whether an index is present.
std::string name_of(const Outcome &o) {
    return o.frame ? o.file + " " + frame_name(*o.frame, o.time, o.timecode) : o.file;
}

const char *summary_verdict(const Summary &s) {
    if (s.failing > 0)
        return "fail";
    return s.unusable > 0 ? "error" : "pass";
}

std::string of_text(uint64_t part, uint64_t whole) {
    return std::to_string(part) + " of " + std::to_string(whole);
}

std::string judged_text(const Outcome &o, const Tolerance &tolerance) {
    const std::optional<bool> pass = pass_of(o, tolerance);
    if (!pass)
        return "";
    // A verdict exists only when there is a judged count, so the dereference here is covered by
    // the return above.
    return " (" + share_text(unsafe_share(*judged_unsafe(o), o.pixels)) +
           "): " + verdict_word(*pass) + " at " + tolerance.text + " %";
}

std::string transparent_text(uint64_t transparent) {
    if (transparent == 0)
        return "";
    return "; " + std::to_string(transparent) + " more under fully transparent pixels, not counted";
}

std::string still_text(const Outcome &o, bool strict, const std::string &judged) {
    if (!o.still_unsafe)
        return "";
    return "; " + std::to_string(*o.still_unsafe) + " still unsafe" + judged +
           (*o.still_unsafe > 0 && !strict ? "; --strict fixes every pixel" : "");
}

std::string counted(uint64_t n, const std::string &noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// The figures in brackets can add up to more than the failing count, because one outcome may fail
// several checks.
std::string verdicts_text(const Summary &s) {
    std::string text = ", " + std::to_string(s.failing) + " failing";
    if (s.rgb_gamut_failing)
        text += " (composite " + std::to_string(s.composite_failing) + ", RGB gamut " +
                std::to_string(*s.rgb_gamut_failing) + ", luma range " +
                std::to_string(s.luma_range_failing.value_or(0)) + ")";
    // An output is set only for a run, so an empty one selects the wording of a check.
    if (s.unusable > 0)
        text += ", " + std::to_string(s.unusable) +
                (s.output.empty() ? " could not be checked" : " could not be run");
    return text;
}

double rate_of(const Summary &s) {
    // No measured time gives a rate of 0 instead of a division by zero.
    return s.seconds > 0 ? s.inputs / s.seconds : 0;
}

// Rounds to 0.01 and then corrects a result that crossed the limit. With a limit of 100, a peak of
// 100.004 rounds to 100.00 and would read as within, so it is shown as 100.01. With a limit of
// 99.996, a peak of 99.996 rounds to 100.00 and would read as over, so it is shown as 99.99.
double shown_peak(double ire, double limit) {
    const double shown = std::round(ire * 100) / 100;
    if (ire <= limit && shown > limit)
        return std::floor(limit * 100) / 100;
    if (ire > limit && shown <= limit)
        return (std::floor(limit * 100) + 1) / 100;
    return shown;
}

std::string peaks_text(const std::optional<double> &composite, const std::optional<double> &chroma,
                       const IreLimits &limits) {
    // Both peaks are needed; with one missing the text is left out altogether.
    if (!composite || !chroma)
        return "";
    return printed("; peaks %.2f", shown_peak(*composite, limits.composite)) +
           printed("/%.2f IRE", shown_peak(*chroma, limits.chroma));
}

std::string checked_peaks_text(const Outcome &o, const IreLimits &limits) {
    // An unsafe count of none does not equal 0, so a picture that was not counted is not said to
    // be within the limits.
    if (!o.composite_peak && o.unsafe == uint64_t(0))
        return "; peaks within the limits";
    return peaks_text(o.composite_peak, o.chroma_peak, limits);
}

namespace {

// "12 outside -5..105 % (R'G'B' from -8.2 to 108.7 %), fail at 1 %"
std::string range_text(uint64_t outside, uint64_t pixels, double low, double high,
                       const char *signal, double lowest, double highest,
                       const Tolerance &tolerance) {
    // %g writes the bounds without trailing zeros, as -5..105, while the measured extremes always
    // have one decimal.
    return std::to_string(outside) + " outside " + printed("%g", low) + ".." +
           printed("%g %%", high) + " (" + signal + printed(" from %.1f", lowest) +
           printed(" to %.1f %%", highest) + "), " +
           verdict_word(within(outside, pixels, tolerance)) + " at " + tolerance.text + " %";
}

} // namespace

std::string levels_text(const Outcome &o, const Tolerance &tolerance) {
    if (!o.levels)
        return "";
    const LevelCounts &m = *o.levels;
    return "; RGB gamut: " +
           range_text(m.rgb_out, m.pixels, RGB_GAMUT_LOW, RGB_GAMUT_HIGH, "R'G'B'", m.rgb_low,
                      m.rgb_high, tolerance) +
           "; luma range: " +
           range_text(m.luma_out, m.pixels, LUMA_RANGE_LOW, LUMA_RANGE_HIGH, "Y'", m.luma_low,
                      m.luma_high, tolerance);
}

std::string check_names(unsigned checks) {
    std::string names;
    // The order of this list is the order of the names, whatever the order in which the bits were
    // set.
    for (const auto &[bit, name] : {std::pair<unsigned, const char *>{COMPOSITE_CHECK, "composite"},
                                    {RGB_GAMUT_CHECK, "RGB gamut"},
                                    {LUMA_RANGE_CHECK, "luma range"}})
        if (checks & bit)
            names += (names.empty() ? "" : ", ") + std::string(name);
    return names;
}

std::string limits_text(const IreLimits &limits) {
    if (limits.are_default())
        return "";
    // Each %g takes at most 13 characters, so both numbers and the words around them fit.
    char text[64];
    std::snprintf(text, sizeof text, " at %g/%g IRE", limits.composite, limits.chroma);
    return text;
}

namespace {

nlohmann::json or_null(const std::optional<uint64_t> &n) {
    // Null keeps "not counted" apart from a count of 0.
    return n ? nlohmann::json(*n) : nlohmann::json(nullptr);
}

nlohmann::json or_null(const std::string &text) {
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

nlohmann::json peak_json(const std::optional<double> &ire, double limit) {
    // The limit decides only which side the rounding falls on; it is not itself written here.
    return ire ? nlohmann::json(shown_peak(*ire, limit)) : nlohmann::json(nullptr);
}

// The peaks of an outcome or an event, under the line's limits.
void add_peaks(nlohmann::json &j, const std::optional<double> &composite,
               const std::optional<double> &chroma, const LineWork &w) {
    j["composite_peak_ire"] = peak_json(composite, w.settings.limits.composite);
    j["chroma_peak_ire"] = peak_json(chroma, w.settings.limits.chroma);
}

nlohmann::json share_json(const std::optional<uint64_t> &unsafe, uint64_t pixels) {
    return unsafe ? nlohmann::json(unsafe_share(*unsafe, pixels)) : nlohmann::json(nullptr);
}

// The file, and a frame's index and time.
void add_where(nlohmann::json &j, const Outcome &o) {
    j["file"] = o.file;
    // An image gets no frame or time key at all, instead of a null one; the timecode key also
    // needs a timecode that is not empty.
    if (o.frame) {
        j["frame"] = *o.frame;
        j["time"] = to_microsecond(o.time);
        if (!o.timecode.empty())
            j["timecode"] = o.timecode;
    }
}

// The command and its settings, in every line of a check or a run.
void add_work(nlohmann::json &j, const LineWork &w) {
    j["command"] = w.run ? "run" : "check";
    j["standard"] = names_of(w.settings.standard).key;
    j["composite_limit"] = w.settings.limits.composite;
    j["chroma_limit"] = w.settings.limits.chroma;
    j["strict"] = w.strict;
    j["tolerance"] = w.tolerance.percent();
}

// A level check's figures: the pixels outside its range, the lowest and highest met (percent
// of the nominal range, to a thousandth) and its verdict.
nlohmann::json range_json(uint64_t outside, uint64_t pixels, double low, double high,
                          const Tolerance &tolerance) {
    // Each inner pair starts with a string, which makes nlohmann::json build an object here and
    // not an array.
    return {{"outside_pixels", outside},
            {"outside_share", unsafe_share(outside, pixels)},
            {"low", std::round(low * 1000) / 1000},
            {"high", std::round(high * 1000) / 1000},
            {"verdict", verdict_word(within(outside, pixels, tolerance))}};
}

// What a run did besides its counts.
void add_run(nlohmann::json &j, const LineWork &w) {
    j["output"] = w.output;
    j["action"] = names_of(w.settings.action).key;
    j["target"] = w.settings.new_layer ? "new-layer" : "in-place";
}

} // namespace

// nlohmann::json keeps its keys sorted, so the order of these assignments does not set the order
// in the printed line. It matters only where a key is written twice.
nlohmann::json result_json(const Outcome &o, const LineWork &w) {
    nlohmann::json j = json_line("result");
    add_where(j, o);
    add_work(j, w);
    j["unsafe_pixels"] = or_null(o.unsafe);
    j["unsafe_transparent_pixels"] = o.transparent;
    j["pixels"] = o.pixels;
    j["unsafe_share"] = share_json(o.unsafe, o.pixels);
    const std::optional<bool> pass = passes_all(o, w.tolerance);
    j["verdict"] = pass ? nlohmann::json(verdict_word(*pass)) : nlohmann::json(nullptr);
    add_peaks(j, o.composite_peak, o.chroma_peak, w);
    j["status"] = o.status;
    j["mask"] = or_null(w.mask);
    if (!w.run) {
        // Both keys are set to null first, so that a check's line has them even when no levels
        // were measured.
        j["rgb_gamut"] = nullptr;
        j["luma_range"] = nullptr;
        if (o.levels) {
            const LevelCounts &m = *o.levels;
            j["rgb_gamut"] = range_json(m.rgb_out, m.pixels, m.rgb_low, m.rgb_high, w.tolerance);
            j["luma_range"] =
                range_json(m.luma_out, m.pixels, m.luma_low, m.luma_high, w.tolerance);
        }
        j["levels_note"] = or_null(o.levels_note);
    }
    if (w.run) {
        add_run(j, w);
        j["layer"] = w.layer ? nlohmann::json(*w.layer) : nlohmann::json(nullptr);
        j["changed_pixels"] = o.changed.value_or(0);
        j["still_unsafe_pixels"] = or_null(o.still_unsafe);
    }
    return j;
}

// Adds none of the settings or counts of result_json, only the frame's place, under the same keys
// as add_where.
nlohmann::json failed_json(const Outcome &o) {
    nlohmann::json j = error_json(&o.file, o.error, o.status);
    if (o.frame) {
        j["frame"] = *o.frame;
        j["time"] = to_microsecond(o.time);
        if (!o.timecode.empty())
            j["timecode"] = o.timecode;
    }
    return j;
}

nlohmann::json summary_json(const Summary &s, const LineWork &w, const std::string *file) {
    nlohmann::json j = json_line("summary");
    j["file"] = file != nullptr ? nlohmann::json(*file) : nlohmann::json(nullptr);
    add_work(j, w);
    j["inputs"] = s.inputs;
    j["failing"] = s.failing;
    j["unusable"] = s.unusable;
    j["unsafe_pixels"] = s.unsafe;
    j["unsafe_transparent_pixels"] = s.transparent;
    j["pixels"] = s.pixels;
    // Taken from the totals and not averaged over the inputs: 1 unsafe of 10 and 0 of 90 give 1 %,
    // not 5 %.
    j["unsafe_share"] = unsafe_share(s.unsafe, s.pixels);
    nlohmann::json worst = nullptr;
    if (s.worst) {
        worst = nlohmann::json::object();
        add_where(worst, *s.worst);
        worst["unsafe_pixels"] = *s.worst->unsafe;
        worst["pixels"] = s.worst->pixels;
        worst["unsafe_share"] = unsafe_share(*s.worst->unsafe, s.worst->pixels);
        add_peaks(worst, s.worst->composite_peak, s.worst->chroma_peak, w);
    }
    j["worst"] = worst;
    j["verdict"] = summary_verdict(s);
    j["status"] = s.status;
    j["seconds"] = to_microsecond(s.seconds);
    j["inputs_per_second"] = std::round(rate_of(s) * 1000) / 1000;
    j["colour"] = or_null(s.colour);
    j["cut"] = or_null(s.cut);
    j["events"] = s.events ? nlohmann::json(*s.events) : nlohmann::json(nullptr);
    j["start_timecode"] = or_null(s.start_timecode);
    // A plain false would claim that a video lacks a tag, so without events, as for a batch, this
    // is null.
    j["timecode_tagged"] = s.events ? nlohmann::json(s.timecode_tagged) : nlohmann::json(nullptr);
    if (!w.run) {
        j["composite_failing"] = s.composite_failing;
        j["rgb_gamut_failing"] = or_null(s.rgb_gamut_failing);
        j["luma_range_failing"] = or_null(s.luma_range_failing);
        j["levels_note"] = or_null(s.levels_note);
    }
    if (w.run) {
        add_run(j, w);
        // Replaces the output that add_run has just written from w, so it must stay after that
        // call.
        j["output"] = s.output;
        j["changed_pixels"] = s.changed;
        j["still_unsafe_pixels"] = or_null(s.still_unsafe);
    }
    return j;
}

// The last frame's time is its start, so one frame is added to reach its end. From 1.00 to 1.16 at
// 0.04 a frame gives 0.2 s, and an event of a single frame lasts one frame, not 0.
double event_seconds(const Event &e, double frame_seconds) {
    return to_microsecond(e.last_time - e.first_time + frame_seconds);
}

nlohmann::json event_json(const Event &e, size_t number, const std::string &file, const LineWork &w,
                          double frame_seconds) {
    nlohmann::json j = json_line("event");
    j["file"] = file;
    add_work(j, w);
    j["event"] = number;
    j["first_frame"] = e.first;
    j["last_frame"] = e.last;
    j["first_time"] = to_microsecond(e.first_time);
    j["last_time"] = to_microsecond(e.last_time);
    j["first_timecode"] = or_null(e.first_timecode);
    j["last_timecode"] = or_null(e.last_timecode);
    // Both ends belong to the event: frames 10 to 14 are 5.
    j["frames"] = e.last - e.first + 1;
    j["failing_frames"] = e.failing;
    j["duration"] = event_seconds(e, frame_seconds);
    j["worst_frame"] = e.worst;
    j["worst_share"] = e.worst_share;
    add_peaks(j, e.composite_peak, e.chroma_peak, w);
    // Started as an array, so that an event without check bits gives an empty list and not null.
    nlohmann::json checks = nlohmann::json::array();
    for (const auto &[bit, key] : {std::pair<unsigned, const char *>{COMPOSITE_CHECK, "composite"},
                                   {RGB_GAMUT_CHECK, "rgb_gamut"},
                                   {LUMA_RANGE_CHECK, "luma_range"}})
        if (e.checks & bit)
            checks.push_back(key);
    j["failed_checks"] = checks;
    return j;
}

} // namespace vesk::host
