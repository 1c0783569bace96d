/*
 * Turns the results of a video run into printed output: the clip's facts first, then its events,
 * its frames and a closing summary. Each reporter takes the same VideoLines, whose json flag picks
 * between a JSON text and a line of prose, and whose work supplies the limits and tolerance that
 * the wording depends on. The reporters keep no state between calls. A prose line is built whole
 * in a string and handed to print_summary in one call, its newline included.
 */
#include "host/report/video_report.h"

#include <nlohmann/json.hpp>

#include "host/steps/command_output.h"

namespace vesk::host {

void report_video_facts(const VideoLines &how, const std::string &colour,
                        const ClipTimecode &timecode) {
    if (how.json)
        return;
    std::string line = how.file + ": " + colour;
    // An empty start adds nothing; otherwise tagged decides whether the start is credited to the
    // file or given as the point counted from.
    if (!timecode.start.empty())
        line += timecode.tagged ? "; timecode from " + timecode.start
                                : "; no timecode in the file, counted from " + timecode.start;
    print_summary(line + "\n");
}

namespace {

// "frame 250 (10.000 s, 01:00:10;00)", or "frames 120-239 (4.800 s to 9.560 s, 01:00:04;20 to
// 01:00:09;14)"
std::string event_span(const Event &e) {
    if (e.first == e.last)
        return frame_name(e.first, e.first_time, e.first_timecode);
    std::string span = "frames " + std::to_string(e.first) + "-" + std::to_string(e.last) + " (" +
                       time_text(e.first_time) + " to " + time_text(e.last_time);
    // The first timecode alone decides for both ends, so an event that has one needs its
    // last_timecode filled too.
    if (!e.first_timecode.empty())
        span += ", " + e.first_timecode + " to " + e.last_timecode;
    return span + ")";
}

} // namespace

void report_events(const VideoLines &how, const std::vector<Event> &events,
                   const ClipTimecode &timecode) {
    for (size_t i = 0; i < events.size(); ++i) {
        const Event &e = events[i];
        if (how.json) {
            print_summary(
                json_text(event_json(e, i + 1, how.file, how.work, timecode.frame_seconds)));
            continue;
        }
        // Both ends belong to the event: frames 120-239 are 239 - 120 + 1 = 120 frames. At 0.04 s
        // a frame that is 4.800 s, though the printed times, 4.800 s to 9.560 s, lie only 4.760 s
        // apart, since the last is where its frame starts.
        const int64_t frames = e.last - e.first + 1;
        std::string line = how.file + " event " + std::to_string(i + 1) + " of " +
                           std::to_string(events.size()) + ": " + event_span(e) + ", " +
                           counted(uint64_t(frames), "frame") +
                           printed(", %.3f s", event_seconds(e, timecode.frame_seconds));
        // Said only when the count differs from the event's length, so a line without it means
        // that every frame in the span fails.
        if (e.failing != frames)
            line += ", " + std::to_string(e.failing) + " failing";
        // Which checks fail, once there is more than the composite's to tell.
        if (how.levels)
            line += ", failing " + check_names(e.checks);
        print_summary(line + "; worst " + frame_name(e.worst) + " (" + share_text(e.worst_share) +
                      " unsafe)" +
                      peaks_text(e.composite_peak, e.chroma_peak, how.work.settings.limits) + "\n");
    }
}

void report_frame(const VideoLines &how, const Outcome &f) {
    if (how.json) {
        print_summary(json_text(result_json(f, how.work)));
        return;
    }
    const IreLimits &limits = how.work.settings.limits;
    std::string line = name_of(f) + ": ";
    // Tests that a count is present, not that it is above zero: a frame with 0 pixels changed
    // still takes this branch, where unsafe is the count before the change.
    if (f.changed)
        line += of_text(*f.changed, f.pixels) + " pixels changed" +
                (f.unsafe ? "; " + std::to_string(*f.unsafe) + " were unsafe" : "") +
                limits_text(limits) + transparent_text(f.transparent) +
                still_text(f, how.work.strict, judged_text(f, how.work.tolerance));
    else
        line += of_text(f.unsafe.value_or(0), f.pixels) + " pixels unsafe" + limits_text(limits) +
                judged_text(f, how.work.tolerance) + checked_peaks_text(f, limits) +
                transparent_text(f.transparent) + levels_text(f, how.work.tolerance);
    print_summary(line + "\n");
}

void report_video_summary(const VideoLines &how, const Summary &s) {
    if (how.json) {
        print_summary(json_text(summary_json(s, how.work, &how.file)));
        return;
    }
    std::string text = counted(s.inputs, "frame") + " " +
                       (s.output.empty() ? "checked" : "written to " + s.output) +
                       limits_text(how.work.settings.limits) + verdicts_text(s) +
                       (s.events.value_or(0) > 0 ? ", " + counted(*s.events, "event") : "");
    // The worst is one with unsafe pixels: of a run, left in its output.
    const std::optional<uint64_t> worst = s.worst ? judged_unsafe(*s.worst) : std::nullopt;
    // Empty when there is no worst frame or no judged count for it. When it is set, the frame
    // number is read unchecked, so s.worst must carry one.
    if (worst)
        text += ", worst " + frame_name(*s.worst->frame, s.worst->time, s.worst->timecode) +
                " with " + std::to_string(*worst) +
                (s.worst->changed ? " still unsafe (" : " unsafe (") +
                share_text(unsafe_share(*worst, s.worst->pixels)) + ")";
    else
        text += s.unusable ? ", no worst frame (no unsafe pixel in the frames checked)"
                           : ", no worst frame (no unsafe pixel found)";
    if (!s.output.empty())
        text += "; " + of_text(s.changed, s.pixels) + " pixels changed in all, " +
                std::to_string(s.still_unsafe.value_or(0)) + " still unsafe";
    if (!s.cut.empty())
        text += "; " + s.cut;
    // Must stay last, as its format ends the line.
    text += printed("; %.2f s, ", s.seconds) + printed("%.1f frames per second\n", rate_of(s));
    print_summary(text);
}

} // namespace vesk::host
