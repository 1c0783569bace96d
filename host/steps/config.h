// What a vesk run or check is asked to do, as its options give it: the inputs, the procedure's
// standard, action and limits, the tolerance, the outputs and the report. Standards and actions
// are the procedure's codes (plugin/vesk_procedure.h).
#ifndef VESK_HOST_STEPS_CONFIG_H
#define VESK_HOST_STEPS_CONFIG_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/video/video_files.h"
#include "plugin-strict/vesk_strict_procedure.h"
#include "plugin/vesk_procedure.h"

namespace vesk::host {

enum class RunKind { NonInteractive, LastValues, Interactive };

// The composite and chroma limits of the strict procedure's test, in IRE.
struct IreLimits {
    double composite = STRICT_DEFAULT_COMPOSITE_IRE;
    double chroma = STRICT_DEFAULT_CHROMA_IRE;
    bool are_default() const {
        return composite == STRICT_DEFAULT_COMPOSITE_IRE && chroma == STRICT_DEFAULT_CHROMA_IRE;
    }
};

struct RunConfig {
    std::string input, output, mask;
    int32_t standard = STANDARD_NTSC;
    int32_t action = ACTION_REDUCE_LUMINANCE;
    bool new_layer = true;
    RunKind kind = RunKind::NonInteractive;
    bool strict = false; // plug_in_vesk_strict, under limits, rather than plug_in_vesk
    IreLimits limits;    // for a strict non-interactive run
    bool quiet = false;
    bool json = false;
    double timeout_seconds = 0; // 0: none
    uint64_t max_pixels = 256ull << 20;
    unsigned threads = 0; // for writing files; 0: every processor the process may use
    // A batch: its inputs in order, a file listing more (one a line; "-": standard input), and
    // -o names a folder. Each input's run gets a copy of this with input and output set.
    std::vector<std::string> inputs;
    std::string from;
    double tolerance = 0;      // the percentage of unsafe pixels within which an input passes
    unsigned jobs = 0;         // inputs (or frames) at once; 0: one per processor available
    std::string frames, codec; // a video input's frame range ("A:B") and output encoder
    RawVideo raw;              // given: the input ("-" or a file) is bare frames
    double start = -1, duration = -1; // a video input's range by time, in seconds; -1: not given
};

struct CheckConfig {
    std::string input, mask;
    int32_t standard = STANDARD_NTSC;
    bool strict = false; // the strict procedure marks what fails limits, not the fixed test
    IreLimits limits;
    bool quiet = false;
    bool json = false;
    double timeout_seconds = 0;
    uint64_t max_pixels = 256ull << 20;
    unsigned threads = 0; // for writing files; 0: every processor the process may use
    std::vector<std::string> inputs;
    std::string from;
    double tolerance = 0;
    unsigned jobs = 0;
    std::string frames; // a video input's frame range ("A:B")
    RawVideo raw;
    double start = -1, duration = -1;
    std::string report; // the HTML page to write as well; each input's work makes its picture
};

// A picture passes when at most tolerance percent of its pixels are unsafe.
bool passes(uint64_t unsafe, uint64_t pixels, double tolerance);

} // namespace vesk::host

#endif
