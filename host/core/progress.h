// A progress bar on stderr, driven by a plug-in's progress calls. It draws only when stderr is
// a terminal and it is not silenced, and redraws only when the shown percentage changes.
#ifndef VESK_HOST_PROGRESS_H
#define VESK_HOST_PROGRESS_H

#include <string>

#include "host/core/host_core.h"

namespace vesk::host {

class TerminalProgress : public ProgressSink {
  public:
    explicit TerminalProgress(bool enabled);
    ~TerminalProgress() override;
    void init(const std::string &message) override;
    void update(double fraction) override;
    // Completes the bar (100%) and ends its line; called once the work is done.
    void finish();

  private:
    void draw(double fraction);
    bool enabled_;
    bool shown_ = false;
    int last_percent_ = -1;
    std::string message_;
};

} // namespace vesk::host

#endif
