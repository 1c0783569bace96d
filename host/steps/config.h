// What a vesk run or check is asked to do, parsed and checked once from its options: the inputs,
// the procedure and the settings it passes on, the limits of the work, the tolerance, the
// outputs and the report. What run and check share is one record; what each takes alone is kept
// apart. Each step takes the part it needs. scan_procedure.h turns standards and actions into
// the procedures' codes and names.
#ifndef VESK_HOST_STEPS_CONFIG_H
#define VESK_HOST_STEPS_CONFIG_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/video/video_files.h"
#include "plugin-strict/vesk_strict_procedure.h"
#include "plugin/vesk_procedure.h"

namespace vesk::host {

// Of the same values as the procedures' codes.
enum class Standard : int32_t { Ntsc = STANDARD_NTSC, Pal = STANDARD_PAL };
enum class Action : int32_t {
    ReduceLuminance = ACTION_REDUCE_LUMINANCE,
    ReduceSaturation = ACTION_REDUCE_SATURATION,
    Blacken = ACTION_BLACKEN
};
inline constexpr Standard STANDARDS[] = {Standard::Ntsc, Standard::Pal};
inline constexpr Action ACTIONS[] = {Action::ReduceLuminance, Action::ReduceSaturation,
                                     Action::Blacken};

enum class RunKind { NonInteractive, LastValues, Interactive };

// The composite and chroma limits of the strict procedure's test, in IRE.
struct IreLimits {
    double composite = STRICT_DEFAULT_COMPOSITE_IRE;
    double chroma = STRICT_DEFAULT_CHROMA_IRE;
    bool are_default() const {
        return composite == STRICT_DEFAULT_COMPOSITE_IRE && chroma == STRICT_DEFAULT_CHROMA_IRE;
    }
};

// The settings of a pass of the filter: those a command asks for, and those a run worked with.
// A plain pass's limits are the defaults, which are those of its fixed test.
struct PassSettings {
    Standard standard = Standard::Ntsc;
    Action action = Action::ReduceLuminance;
    bool new_layer = true;
    IreLimits limits;
};

// A percentage exactly as given: num / 10^places percent, so that "at most that share" holds
// for 0.3 or 1/3 alike, with the text that every form prints.
struct Tolerance {
    uint64_t num = 0;
    unsigned places = 0;
    std::string text = "0";
    // As a number, for a plot.
    double percent() const;
};

// The most decimal places a tolerance keeps: with them, every comparison fits in 128 bits.
constexpr unsigned MAX_TOLERANCE_PLACES = 17;

// Reads a plain decimal number (with an exponent too, "5e-1") from 0 to 100 of at most
// MAX_TOLERANCE_PLACES places, its trailing zeros left out; false for any other text.
bool parse_tolerance(std::string_view text, Tolerance &t);

// What run and check both take.
struct CommandConfig {
    // A batch's inputs in order, and a file listing more (one a line; "-": standard input).
    // Each input's work gets a copy of this with input set.
    std::vector<std::string> inputs;
    std::string from;
    std::string input;
    std::string frames;               // a video input's frame range ("A:B")
    double start = -1, duration = -1; // a video input's range by time, in seconds; -1: not given
    int64_t event_gap = 0; // a video's frames that pass and still join two events of failing ones
    RawVideo raw;          // given: the input ("-" or a file) is bare frames

    // The procedure and its settings; a check's marking pass takes the standard and the limits.
    bool strict = false; // plug_in_vesk_strict, under the limits, rather than plug_in_vesk
    PassSettings settings;

    double timeout_seconds = 0; // 0: none
    uint64_t max_pixels = 256ull << 20;
    unsigned jobs = 0;    // inputs (or frames) at once; 0: one per processor available
    unsigned threads = 0; // for writing files; 0: every processor the process may use
    Tolerance tolerance;  // the percentage of unsafe pixels within which an input passes

    std::string mask; // a PNG file of a run's new layer, or of a check's unsafe pixels
    bool quiet = false;
    bool failing_only = false; // --failing: the lines of what fails or could not be used
    bool json = false;
};

struct RunConfig : CommandConfig {
    RunKind kind = RunKind::NonInteractive; // any but NonInteractive reads the stored settings
    std::string output;                     // with a batch, the folder that takes the outputs
    std::string codec;                      // a video output's encoder
};

struct CheckConfig : CommandConfig {
    std::string report; // the HTML page to write as well; each input's work makes its picture
    // --levels: a video's frames are also judged by the RGB gamut and luma range of their own
    // decoded signal (signal_levels.h), each by the tolerance.
    bool levels = false;
};

// A picture passes when at most tolerance percent of its pixels are unsafe, compared exactly.
bool passes(uint64_t unsafe, uint64_t pixels, const Tolerance &tolerance);

} // namespace vesk::host

#endif
