// The summary of a batch's inputs or a video's frames as their outcomes come, timed from its
// start: the one summary (result.h) that the text, the JSON and the page all read.
#ifndef VESK_HOST_TALLY_H
#define VESK_HOST_TALLY_H

#include <chrono>
#include <optional>

#include "host/report/html_report.h"
#include "host/report/result.h"

namespace vesk::host {

class Tally {
  public:
    // The outcomes that fail tolerance are failing.
    explicit Tally(const Tolerance &tolerance) : tolerance_(tolerance) {}
    void add(const Outcome &o) { summary_.add(o, tolerance_); }
    // Times the summary, has report print it and the page written when there is one; the worst
    // outcome's status.
    template <typename Report> int finish(Report report, const HtmlReport *page) {
        summary_.seconds =
            to_microsecond(std::chrono::duration<double>(Clock::now() - start_).count());
        report(summary_);
        if (page != nullptr)
            page->write(summary_);
        return summary_.status;
    }

  private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point start_ = Clock::now();
    Tolerance tolerance_;
    Summary summary_;
};

} // namespace vesk::host

#endif
