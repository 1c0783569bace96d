// The page that vesk check --report writes: one self-contained HTML file (pictures as data URIs,
// the plotting script inlined) that says at a glance whether the delivery passes, and where it
// does not. A check feeds a collector as it goes: the picture of an input or a frame that the
// page may show is made where the image is, on the job's thread, and only that small picture is
// kept, until better ones push it out. What else it keeps is bounded too, so that neither the
// page nor the host grows with the inputs: a batch's table lists its failing inputs, those that
// could not be checked and the worst of the rest, up to a cap, and counts the others, which the
// JSON lines list; a video's plot stands a point for each run of frames once they are many. The
// numbers the page shows are those the check prints with --json, each marked with data-field
// (the JSON key) and data-value (the JSON value) so that scripts and tests can read them back.
#ifndef VESK_HOST_HTML_REPORT_H
#define VESK_HOST_HTML_REPORT_H

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/image/image_files.h"
#include "host/report/events.h"
#include "host/report/report_picture.h"
#include "host/report/result.h"
#include "host/steps/config.h"
#include "host/video/video_files.h"

namespace vesk::host {

// Refuses, before any work, a report that is not .html or .htm, that would overwrite one of
// the inputs, or whose folder cannot take it (a Failure of status 2).
void check_report_output(const std::string &path, const std::vector<std::string> &inputs);

enum class ReportKind { Image, Batch, Video };

struct ReportSetup {
    std::string path;
    ReportKind kind = ReportKind::Image;
    std::string input; // the image or the video; "" for a batch
    Standard standard = Standard::Ntsc;
    bool strict = false; // checked under the chosen limits
    IreLimits limits;
    Tolerance tolerance;
    int64_t event_gap = 0; // a video's, as its lines find its events
};

// The setup of a check's report: its path, its test and its tolerance.
ReportSetup report_setup(const CheckConfig &c, ReportKind kind);

// How many frames of a video have their pictures on the page, besides its first failing one
// and the worst frame of each event.
constexpr size_t REPORT_WORST_FRAMES = 12;
// A video shows the worst frame of each of its events, of at most this many events: past it,
// of those whose worst frame is worst. Its table lists at most REPORT_MOST_ROWS events.
constexpr size_t REPORT_EVENT_PICTURES = 60;
// Of those, the pictures of at most this many events have their scopes beside them: of those
// whose worst frame is worst, the earlier of equals. The scopes weigh several times a picture.
constexpr size_t REPORT_EVENT_SCOPES = 12;
// A batch of at most REPORT_MOST_PICTURES checked inputs shows the picture of each. A larger one
// shows those of its REPORT_WORST_INPUTS inputs with the largest unsafe share or, when more fail,
// of its failing ones, never more than REPORT_MOST_PICTURES.
constexpr size_t REPORT_MOST_PICTURES = 60;
constexpr size_t REPORT_WORST_INPUTS = 24;
// A batch's table lists at most this many inputs: its failing ones and those that could not be
// checked first (failing ones worst first), then those that pass with the largest unsafe share;
// one row counts the rest.
constexpr size_t REPORT_MOST_ROWS = 1000;
// The page names at most this many of what could not be checked, and counts the rest.
constexpr size_t REPORT_MOST_ERRORS = 100;
// A batch's plot has a bar for each of its inputs with the largest unsafe share, up to this many.
constexpr size_t REPORT_PLOT_BARS = 40;
// A video's plot has at most this many points: past it, each stands for a run of frames, at the
// worst of them.
constexpr size_t REPORT_PLOT_POINTS = 1000;

// The largest peaks and the widest levels met over items, as far as they were measured.
struct Extremes {
    std::optional<double> composite_peak, chroma_peak;
    std::optional<LevelCounts> levels; // its lowest and highest; its counts are not kept
    void add(const std::optional<double> &composite, const std::optional<double> &chroma,
             const std::optional<LevelCounts> &measured);
    void add(const Outcome &it) { add(it.composite_peak, it.chroma_peak, it.levels); }
    void add(const Extremes &e) { add(e.composite_peak, e.chroma_peak, e.levels); }
};

class HtmlReport {
  public:
    explicit HtmlReport(ReportSetup setup) : setup_(std::move(setup)), events_(setup_.event_gap) {}

    // A video's facts, for the page to give (its size, rate, duration, colour tags...).
    void set_clip(const VideoInfo &clip);

    // Whether an input or a frame with these figures, not yet added, may be shown, so that its
    // picture is worth making; may be asked from any thread. A video's frame gives its index,
    // so that a frame that may be the worst of an event has its picture.
    bool wants_picture(uint64_t unsafe, uint64_t pixels, bool failing,
                       std::optional<int64_t> frame = std::nullopt) const;
    // The picture of a checked image (its pixels, its marks) when it is wanted: larger for a
    // single image than for a card among many. It has the image's scopes beside it for a single
    // image, a failing input of a batch, a video's worst frame so far and a frame that may be
    // the worst of an event among those shown.
    std::optional<ReportPicture> picture_of(const RasterView &image, const RasterView &marks,
                                            uint64_t unsafe, bool failing,
                                            std::optional<int64_t> frame = std::nullopt) const;
    // Items in input or frame order, on one thread. A video keeps the pictures of its worst
    // frames and of its first failing one, a large batch those of its worst inputs, and each
    // drops the others' as they fall behind.
    void add(Outcome item);

    std::string page(const Summary &totals) const;
    // All or nothing; a Failure of status 2 when it cannot be written.
    void write(const Summary &totals) const;

  private:
    // An item as added, with its place among them.
    struct Kept {
        size_t order = 0;
        Outcome item;
    };

    // The worst frame of an event, with its picture when it has one.
    struct EventShot {
        size_t event = 0; // its place among events_'s
        Kept kept;
    };

    bool every_picture() const;
    bool wants_event_picture(double share, int64_t frame) const;
    bool wants_event_scopes(double share, int64_t frame) const;
    void keep_event_shot(size_t event, const Kept &k);
    void keep_event_scopes();
    // Scopes: whether an item's picture gets them, and keeping them, of a video's pictures, for
    // the worst frame and each event's worst alone.
    bool wants_scopes(uint64_t unsafe, uint64_t pixels, bool failing,
                      std::optional<int64_t> frame) const;
    void keep_scopes();
    void add_extremes(const Outcome &it, bool fails);
    bool worse(const Kept &a, const Kept &b) const;
    bool listed_before(const Kept &a, const Kept &b) const;
    size_t worst_kept() const;
    void keep_worst();
    void keep_row(const Kept &k);
    void keep_bar(const Kept &k);
    void add_point(const Outcome &it);
    bool over_tolerance(const Outcome &it) const;
    // The page's words, each from what was added.
    std::string verdict_text(const Summary &t) const;
    std::string failing_names() const;
    std::vector<const Kept *> shown() const; // the items whose pictures the page shows, in order
    size_t failing_among(const std::vector<const Kept *> &shown) const;
    std::string pictures_title(const std::vector<const Kept *> &shown, bool after_events) const;
    std::string pictures_note(const std::vector<const Kept *> &shown) const;
    std::vector<const Kept *> table() const; // the batch's rows, in input order
    std::string table_title(size_t listed) const;
    std::string table_rest(const std::vector<const Kept *> &listed) const;
    nlohmann::json plot_data() const;
    std::string plot_title() const;

    ReportSetup setup_;
    mutable std::mutex mutex_; // over what wants_picture reads
    size_t added_ = 0, checked_ = 0, failing_ = 0;
    std::vector<Kept> pictured_;             // the items whose pictures are kept, worst first
    std::optional<Kept> first_failing_;      // a video's, without its picture
    std::vector<std::string> failing_names_; // a batch's first few failing inputs
    std::vector<Kept> rows_;   // a batch's candidates for its table, trimmed as they come
    std::vector<Kept> bars_;   // a batch's candidates for its plot
    std::vector<Kept> errors_; // the first that could not be checked
    // A video's plot: each point the worst of plot_step_ frames in a row, the last still filling.
    std::vector<Outcome> points_;
    // Beside each point, of its whole run: the checks its frames fail and their largest peaks.
    struct PointRun {
        unsigned checks = 0;
        Extremes peaks;
    };
    std::vector<PointRun> point_runs_;
    size_t plot_step_ = 1, in_last_point_ = 0;
    std::optional<VideoInfo> clip_;
    EventFinder events_;                 // a video's, as its lines find them
    std::vector<EventShot> event_shots_; // in the order of their events, at most the cap
    // The most any item reached: its peaks, in IRE, and its levels' lowest and highest (those
    // measured); and those of each event's failing frames, in the order of events_'s.
    Extremes extremes_;
    std::vector<Extremes> event_extremes_;
};

} // namespace vesk::host

#endif
