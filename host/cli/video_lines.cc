/*
 * Turns the outcomes of a clip's frames into printed lines, events and a closing summary. begin
 * comes first, since it stores the levels note that later outcomes carry. add and add_failed stamp
 * each outcome with its timecode and that note before it is printed and tallied. finish then ends
 * the bar and reports the events and totals.
 */
#include "host/cli/video_lines.h"

#include <algorithm>
#include <filesystem>

#include "host/report/command_report.h"
#include "host/steps/command_output.h"

namespace vesk::host::video_work {

std::string shown(const std::string &input) {
    return input == "-" ? "standard input" : input;
}

std::string file_name(const std::string &path) {
    return path == "-" ? shown(path) : std::filesystem::path(path).filename().string();
}

std::string where(const std::string &file, const VideoFrame &f) {
    return file + " frame " + std::to_string(f.index);
}

Outcome at_frame(Outcome o, const VideoFrame &f) {
    o.frame = f.index;
    o.time = to_microsecond(f.time); // as every form gives it
    return o;
}

namespace {

// A negative count must not reach the cast: -1 would become the largest size_t. Zero stays zero.
size_t bar_total(int64_t frames) {
    return frames < 0 ? BatchProgress::UNKNOWN : size_t(frames);
}

} // namespace

ClipTimecode clip_timecode(const VideoInfo &clip) {
    ClipTimecode t;
    t.start = timecode_at(clip, 0);
    // A timecode in the clip that gives no start does not count as tagged.
    t.tagged = !clip.timecode.empty() && !t.start.empty();
    t.frame_seconds = clip.frame_seconds();
    return t;
}

// how is moved into how_ first, so the later members read how_, not how; this rests on the order
// they are declared in. clip is kept by reference and must outlive this object.
FrameLines::FrameLines(VideoLines how, const VideoInfo &clip, bool bar, int64_t total)
    : how_(std::move(how)), clip_(clip), timecode_(clip_timecode(clip)), events_(how_.event_gap),
      bar_(bar, bar_total(total)), same_terminal_(summary_on_terminal()),
      tally_(how_.work.tolerance) {}

void FrameLines::begin(const std::string &colour, const std::string &unmeasured) {
    report_video_facts(how_, colour, timecode_);
    if (unmeasured.empty())
        return;
    levels_note_ = levels_note(unmeasured);
    report_levels_note(how_.file, levels_note_, how_.json);
}

void FrameLines::add(Outcome &f, const PassSettings *used) {
    // Stays in how_ after this frame, so the summary is reported with the last settings given.
    if (used != nullptr)
        how_.work.settings = *used;
    f.timecode = timecode_at(clip_, *f.frame);
    f.levels_note = levels_note_;
    const std::optional<bool> pass = passes_all(f, how_.work.tolerance);
    // A frame without a verdict is shown even under failing_only, yet is no failure for the events
    // below.
    if (!how_.failing_only || pass != true)
        show([&] { report_frame(how_, f); });
    const std::optional<uint64_t> judged = judged_unsafe(f);
    events_.add(*f.frame, f.time, f.timecode, pass == false,
                judged ? unsafe_share(*judged, f.pixels) : 0, failed_checks(f, how_.work.tolerance),
                f.composite_peak, f.chroma_peak);
    tally_.add(f);
}

void FrameLines::add_failed(Outcome &f) {
    f.timecode = timecode_at(clip_, *f.frame);
    f.levels_note = levels_note_;
    show([&] { report_failed(f, how_.json); });
    tally_.add(f);
}

int FrameLines::finish(const std::string &colour, const std::string &output, const HtmlReport *page,
                       const std::string &cut) {
    bar_.finish();
    return tally_.finish(
        [&](Summary &s) {
            s.colour = colour;
            s.output = output;
            s.cut = cut;
            // Raised before the summary is reported: 0 or 1 becomes 2, and a higher status stays.
            if (!cut.empty())
                s.status = std::max(s.status, 2);
            s.events = events_.events().size();
            s.start_timecode = timecode_.start;
            s.timecode_tagged = timecode_.tagged;
            report_events(how_, events_.events(), timecode_);
            report_video_summary(how_, s);
        },
        page);
}

} // namespace vesk::host::video_work
