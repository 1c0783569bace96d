// The vesk command's sub-commands, apart from argument parsing. Each returns the exit status:
// 0 success, 1 the procedure or the check reported a failure, 2 bad usage or input.
// Standards and actions are the procedure's codes (plugin/vesk_procedure.h). A batch (many
// inputs, or a list of them) runs each input as the single-file form would and exits with the
// worst input's status.
#ifndef VESK_HOST_COMMANDS_H
#define VESK_HOST_COMMANDS_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/plugin_db.h"
#include "host/procedure_run.h"
#include "host/report_picture.h"
#include "host/run_counts.h"
#include "host/video_files.h"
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

// One input's work, as the single-file form and a batch do it. procedure gives the procedure
// once the input is loaded; runner serves the plug-in runs (null: a process each, or started's
// processes, begun while the input decodes, when it is given). Each throws a Failure when the
// input's work cannot be done.
class PassProcesses;

struct RunOutcome {
    StrictArgs used; // a plain run's with the default limits
    Counts counts;
    std::optional<std::string> layer; // the new layer's name; none in place
};
RunOutcome run_input(const RunConfig &c, const std::function<Procedure()> &procedure,
                     const PluginRunner *runner, bool warn_of_store,
                     PassProcesses *started = nullptr);

class HtmlReport;
struct CheckOutcome {
    uint64_t unsafe = 0, pixels = 0;
    std::optional<ReportPicture> picture; // when the page wants one
};
CheckOutcome check_input(const CheckConfig &c, const std::function<Procedure()> &procedure,
                         const PluginRunner *runner, const HtmlReport *page = nullptr,
                         PassProcesses *started = nullptr);

int run_command(const RunConfig &config);
int check_command(const CheckConfig &config);
int run_batch_command(const RunConfig &config);
int check_batch_command(const CheckConfig &config);
int procedures_command(bool json);

} // namespace vesk::host

#endif
