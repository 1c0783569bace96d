// What the vesk command prints of images and batches: a sentence, or one JSON object with --json,
// for an input, a batch's input and a batch's summary, each from the result's model (result.h).
#ifndef VESK_HOST_COMMAND_REPORT_H
#define VESK_HOST_COMMAND_REPORT_H

#include <optional>
#include <string>

#include "host/report/result.h"
#include "host/steps/config.h"

namespace vesk::host {

// What a run did besides its counts: its settings as the plug-in worked with them, and the name
// of the layer it added (none in place). A strict run says so, and names its limits unless they
// are the defaults; so does a check under limits.
struct RunReport {
    const RunConfig &config;
    PassSettings used;
    std::optional<std::string> layer;
};

// What the JSON lines say of the work of a check, and of a run that worked with used.
LineWork line_work(const CheckConfig &c);
LineWork line_work(const RunConfig &c, const PassSettings &used);

// A single input's line, as a batch's without its file (JSON: the same object).
void report_run(const RunReport &r, const Outcome &o);
void report_check(const CheckConfig &c, const Outcome &o);

// A batch's line for one input, prefixed with its file (JSON: its result line, whose verdict is
// pass or fail by the tolerance, null when its unsafe pixels could not be counted).
void report_check_line(const CheckConfig &c, const Outcome &o);
void report_run_line(const RunReport &r, const Outcome &o);
// The line of an input or a frame whose work could not be done (failed_outcome): its error, and
// its status as its exit status would be.
void report_failed(const Outcome &o, bool json);

// "clip.mkv: RGB frames: the RGB gamut and luma range hold by construction" (levels_note's), in
// the text only: the JSON lines carry the note themselves.
void report_levels_note(const std::string &file, const std::string &note, bool json);

// w: the work of the batch; a run's output is its folder.
void report_batch(const Summary &s, const LineWork &w, bool json);

} // namespace vesk::host

#endif
