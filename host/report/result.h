// One model of what a check or a run found, which every form of it (the text lines, the JSON
// lines and the page) reads: an outcome for each input (an image, a file of a batch, a frame of
// a video) and a summary over them, with the words and figures they share written once here.
#ifndef VESK_HOST_RESULT_H
#define VESK_HOST_RESULT_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "host/report/events.h"
#include "host/report/report_picture.h"
#include "host/steps/config.h"
#include "host/steps/run_counts.h"

namespace vesk::host {

// What the work on one input or frame came to. A check counts unsafe pixels; a run also
// changed pixels and counts those its output leaves unsafe, and may have failed to count
// either. A run is judged by what it left, a check by what it found. Work that could not be done
// has its error instead of counts. The fields after picture have defaults, so that a list of
// the first seven (a page's item) makes one.
struct Outcome {
    std::string file;
    std::optional<int64_t> frame;   // a video's frame, by its index
    double time = 0;                // a frame's, in seconds
    std::optional<uint64_t> unsafe; // none when they were not counted
    uint64_t pixels = 0;
    std::string error;                    // why the work could not be done
    std::optional<ReportPicture> picture; // when the page wants one
    std::optional<uint64_t> changed = {}; // a run's
    int status = 0;                       // as the exit status of this work alone would be
    // Unsafe colours under fully transparent pixels: never seen, so not among unsafe.
    uint64_t transparent = 0;
    std::optional<uint64_t> still_unsafe = {}; // those a run's output shows; none for a check
    std::string timecode = {};                 // a frame's SMPTE timecode; "" for none
    // The largest composite and chroma amplitudes, in IRE on the test's scale; none when not
    // measured.
    std::optional<double> composite_peak = {}, chroma_peak = {};
    // With check --levels: the decoded signal's levels (signal_levels.h), none when they were
    // not measured; and when none could be, what holds them by construction ("RGB frames: ...").
    std::optional<LevelCounts> levels = {};
    std::string levels_note = {};
};

// The outcome of a check of a picture, its status by the tolerance; of a run, its status by the
// tolerance over what its output leaves unsafe (2 when that was not counted); and of work that
// could not be done.
Outcome checked_outcome(const std::string &file, uint64_t unsafe, uint64_t pixels,
                        const Tolerance &tolerance);
Outcome run_outcome(const std::string &file, const Counts &counts, const Tolerance &tolerance);
Outcome failed_outcome(const std::string &file, const std::string &error, int status);

// The unsafe pixels its verdict judges: those a run left, those a check found.
std::optional<uint64_t> judged_unsafe(const Outcome &o);
// Whether it passes the tolerance; none when those were not counted.
std::optional<bool> pass_of(const Outcome &o, const Tolerance &tolerance);
// The checks it fails by the tolerance (CheckKind bits): the composite's judged pixels, and the
// levels' pixels outside each range when they were measured.
unsigned failed_checks(const Outcome &o, const Tolerance &tolerance);
// Whether it passes every check it ran, its verdict; none when its unsafe pixels were not counted.
std::optional<bool> passes_all(const Outcome &o, const Tolerance &tolerance);
// A checked outcome with its levels measured: a check that fails makes its status 1.
void add_levels(Outcome &o, const LevelCounts &levels, const Tolerance &tolerance);
// What --levels says once when it can measure nothing, such as "RGB frames: the RGB gamut and
// luma range hold by construction".
std::string levels_note(const std::string &what);
// What an image is to --levels: the host holds its pixels as RGB.
inline constexpr const char *IMAGE_LEVELS = "RGB pixels";

// What many outcomes came to: a batch's inputs, a video's frames, or one image.
struct Summary {
    size_t inputs = 0; // the inputs, or the frames
    // Failing: those done that fail the tolerance; unusable: those that could not be done.
    size_t failing = 0, unusable = 0;
    // Those done that fail each check; of the levels, none when no frame's were measured.
    size_t composite_failing = 0;
    std::optional<size_t> rgb_gamut_failing, luma_range_failing;
    std::string levels_note;                      // see Outcome
    uint64_t unsafe = 0, changed = 0, pixels = 0; // over the outcomes counted
    uint64_t transparent = 0;                     // see Outcome
    std::optional<uint64_t> still_unsafe; // over the runs' outcomes counted; none of a check
    // The first with the most unsafe pixels judged (judged_unsafe), when any has one.
    std::optional<Outcome> worst;
    int status = 0; // the worst outcome's
    double seconds = 0;
    // A video's colour conversion, and what a run wrote, a video or a batch's folder ("" for
    // a check).
    std::string colour, output;
    // Why a video's frames ended before its file said they would ("" when they did not).
    std::string cut;
    // A video's events, and its first frame's timecode ("" when its rate allows none) and
    // whether its file tags it; no events for a batch.
    std::optional<size_t> events;
    std::string start_timecode;
    bool timecode_tagged = false;

    void add(const Outcome &o, const Tolerance &tolerance);
};

// A time in seconds as every form gives it, to the microsecond.
double to_microsecond(double seconds);

// Unsafe pixels per hundred pixels; 0 of none.
double unsafe_share(uint64_t unsafe, uint64_t pixels);
// "4.69 %"
std::string share_text(double share);
const char *verdict_word(bool pass);
// "0.480 s"
std::string time_text(double seconds);
// "frame 12", and "frame 12 (0.480 s)"
std::string frame_name(int64_t index);
std::string frame_name(int64_t index, double time, const std::string &timecode = "");
// What a line calls it: its file, and for a frame "clip.mkv frame 12 (0.480 s)".
std::string name_of(const Outcome &o);
// The summary's verdict: "fail" when any checked one fails, else "error" when any could not be
// checked, else "pass".
const char *summary_verdict(const Summary &s);

// A number as printf writes it by format.
std::string printed(const char *format, double value);
// "3 of 64"
std::string of_text(uint64_t part, uint64_t whole);
// " (4.69 %): pass at 1 %" after the counts of a line, single or a batch's or a video's, the
// share of those judged (judged_unsafe); nothing when they were not counted.
std::string judged_text(const Outcome &o, const Tolerance &tolerance);
// "; 5 more under fully transparent pixels, not counted" at the end of a line; nothing of none.
std::string transparent_text(uint64_t transparent);
// "; 96000 still unsafe" after what a run found, then judged's text (judged_text), then, when
// some are left by a plain run, "; --strict fixes every pixel"; nothing when not counted.
std::string still_text(const Outcome &o, bool strict, const std::string &judged = "");
// A peak as every form gives it: to 0.01 IRE, and on the side of the limit it lies on, so that
// a peak within a limit never reads over it nor one over it within.
double shown_peak(double ire, double limit);
// "; peaks 121.34/64.20 IRE" (composite/chroma) after a line's verdict, of an outcome or an
// event; nothing when not measured.
std::string peaks_text(const std::optional<double> &composite, const std::optional<double> &chroma,
                       const IreLimits &limits);
// That of a check's outcome, which measures only pictures with unsafe pixels: of one with none,
// "; peaks within the limits".
std::string checked_peaks_text(const Outcome &o, const IreLimits &limits);
// "; RGB gamut: 12 outside -5..105 % (R'G'B' from -8.2 to 108.7 %), fail at 1 %; luma range: 0
// outside -1..103 % (Y' from 0.0 to 100.0 %), pass at 1 %" at the end of a line whose levels
// were measured; nothing when they were not.
std::string levels_text(const Outcome &o, const Tolerance &tolerance);
// "composite, luma range": the names of the checks (CheckKind bits), in their order.
std::string check_names(unsigned checks);
// " at 100/40 IRE", or nothing for the default limits.
std::string limits_text(const IreLimits &limits);
// ", 1 failing, 2 could not be checked" after a summary's count of inputs or frames (run: "could
// not be run"); the last part only when some could not. With levels measured, the failing of
// each check: ", 3 failing (composite 0, RGB gamut 1, luma range 3)".
std::string verdicts_text(const Summary &s);
// "1 frame", "2 frames": a count and its noun, in the plural where it is not one.
std::string counted(uint64_t n, const std::string &noun);
// The inputs or frames a second.
double rate_of(const Summary &s);

// What every JSON line of a check or a run says of the work besides an outcome's figures
// (docs/vesk-output.schema.json): the command, the settings, the tolerance, and a run's output.
struct LineWork {
    bool run = false;
    PassSettings settings; // a run's as the plug-in worked with them
    bool strict = false;
    Tolerance tolerance;
    std::string output;               // a run's output (a batch's summary: the folder)
    std::optional<std::string> layer; // the layer a run added to an image file
    std::string mask;                 // the mask file written ("" for none)
};

// An outcome's line: its file (and a frame's frame and time), the work, the counts (unsafe
// ones null when not counted), the share, the verdict by the tolerance over every check it ran
// (null when not counted) and the status; a check's adds its levels (each null when not
// measured) and why none could be; a run's adds what it wrote and changed, and what is still
// unsafe.
nlohmann::json result_json(const Outcome &o, const LineWork &w);
// The line of an outcome whose work could not be done (failed_outcome).
nlohmann::json failed_json(const Outcome &o);
// The summary's line, of a video's file or (none) a batch's inputs.
nlohmann::json summary_json(const Summary &s, const LineWork &w, const std::string *file);
// The line of a video's event `number` (from 1), whose duration runs from its first frame's
// start to its last frame's end, one frame being frame_seconds.
nlohmann::json event_json(const Event &e, size_t number, const std::string &file, const LineWork &w,
                          double frame_seconds);
// That duration.
double event_seconds(const Event &e, double frame_seconds);

} // namespace vesk::host

#endif
