// A bar over a batch's inputs on stderr: done of total, inputs per second and the time left. It
// draws only when stderr is a terminal and it is not silenced, at most ten times a second. A total
// that is UNKNOWN (a video's frames) shows the count and the rate alone; a count past the total
// (an estimated one) stands for the total.
#ifndef VESK_HOST_BATCH_PROGRESS_H
#define VESK_HOST_BATCH_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <string>

namespace vesk::host {

class BatchProgress {
  public:
    static constexpr size_t UNKNOWN = size_t(-1);
    BatchProgress(bool enabled, size_t total);
    ~BatchProgress();
    // Takes the bar off its line, so that a line of output may be printed there.
    void clear();
    void advance();
    // Ends the bar's line.
    void finish();

  private:
    using Clock = std::chrono::steady_clock;
    void draw();
    bool enabled_, shown_ = false;
    size_t total_, done_ = 0;
    Clock::time_point start_, drawn_;
};

} // namespace vesk::host

#endif
