#include "host/cli/video_run.h"

#include <new>

#include "host/base/cores.h"
#include "host/cli/video_lines.h"
#include "host/steps/command_output.h"
#include "host/steps/input_image.h"
#include "host/steps/procedure_run.h"
#include "host/steps/run_counts.h"
#include "host/steps/scan_procedure.h"

namespace vesk::host::video_work {

VideoRun::VideoRun(const RunConfig &c, const Procedure &proc)
    : c_(c), proc_(proc), store_(DataStore::default_folder(), reads() ? &warnings_ : nullptr) {
    for (const std::string &w : warnings_)
        warn(w);
    if (reads())
        warn_of_unread_settings(store_, c_.strict);
}

void VideoRun::fix_with_dialog(FixedFrame &f) {
    try {
        fix(f, RunKind::Interactive, store_, nullptr);
    } catch (const Failure &) {
        save_store();
        throw;
    }
    save_store();
    finish(f);
}

void VideoRun::fix_with_settings(FixedFrame &f, const PluginRunner &runner) const {
    DataStore store = store_;
    fix(f, dialog_first() ? RunKind::LastValues : c_.kind, store, &runner);
}

void VideoRun::finish(FixedFrame &f) const {
    if (!f.counted)
        count(f, nullptr);
}

// The run, and the counting when a check pass must count (on runner's process, then).
void VideoRun::fix(FixedFrame &f, RunKind kind, DataStore &store,
                   const PluginRunner *runner) const {
    FrameImage &fi = *f.fi;
    f.frame = fi.frame;
    const std::string frame = where(shown(c_.input), fi.frame);
    fi.core.set_store(&store);
    f.before = keep_pixels(fi.core, fi.li, frame);
    f.used = run_pass(fi.core, proc_, kind, fi.li, c_.settings, {c_.timeout_seconds, true, runner},
                      frame);
    fi.core.set_store(nullptr); // the store is the caller's, and the run is over
    f.added = new_layer_of(fi.core, fi.li);
    // The dialog's frame is counted once its choice is stored (finish): a warning of the
    // store comes first. Any other is counted here, on runner's process, which the check pass
    // of what the frame leaves unsafe needs.
    if (kind != RunKind::Interactive)
        count(f, runner);
}

void VideoRun::count(FixedFrame &f, const PluginRunner *runner) const {
    FrameImage &fi = *f.fi;
    const std::string frame = where(shown(c_.input), fi.frame);
    // The pixels written: the image as it shows, flattened by the counting when the run
    // added a layer.
    RunLimits check{c_.timeout_seconds, true, runner};
    check.buffers = fi.results.get();
    RunFacts facts{proc_, f.before, fi.core, fi.li, f.added, f.used, check, frame};
    facts.flattened = f.added != nullptr ? &f.flat : nullptr;
    facts.threads = cores_per_job(or_all_cores(c_.jobs));
    const Counts counts = count_run(facts);
    f.pixels = f.added == nullptr ? layer_view(*fi.core.layer(fi.li.layer))
                                  : RasterView(f.flat.width, f.flat.height, f.flat.channels,
                                               f.flat.pixels.data(), f.flat.pixels.size());
    f.result = at_frame(run_outcome(shown(c_.input), counts, c_.tolerance), fi.frame);
    f.counted = true;
    // What is written is in flat: the image goes now, on this thread, not the writer's.
    if (f.added != nullptr) {
        f.added = nullptr;
        f.fi.reset();
    }
}

void VideoRun::save_store() {
    std::string error;
    if (!store_.save(error))
        warn("settings not stored: " + error);
}

RunSteps::RunSteps(const RunConfig &c, VideoRun &run, VideoReader &reader, SpareFrames &spare,
                   unsigned jobs, const PacketSink &packets)
    : c_(c), run_(run), reader_(reader), spare_(spare), packets_(packets),
      name_(file_name(c.input)), bare_(c.raw.given()), converting_(cores_per_job(jobs)) {}

int RunSteps::decode(FixedFrame &f, std::string &error) const {
    int rc;
    if (bare_) {
        rc = read_frame(reader_, name_, spare_, f.fi, error);
        if (rc == 1)
            f.frame = f.fi->frame;
        // The other streams' packets that the reading came to go out as it reads them, before
        // a failure that came after them.
        return reader_.pass_packets(packets_, error) ? rc : -1;
    }
    if ((rc = next_in_order(f.decoded, error)) == 1)
        f.frame = {f.decoded.index, f.decoded.pts, f.decoded.time, {}, f.decoded.duration};
    return rc;
}

// The reader's next frame in the clip's order: 1, 0 past the last, or -1 + error once the
// frames before the failure have been taken.
int RunSteps::next_in_order(DecodedFrame &out, std::string &error) const {
    for (;;) {
        if (!early_.empty() && (ended_ || early_.begin()->first < reader_.lowest_to_come())) {
            out = std::move(early_.begin()->second);
            early_.erase(early_.begin());
            next_ = out.index + 1;
            return 1;
        }
        if (ended_) {
            error = end_error_;
            return end_rc_;
        }
        DecodedFrame d;
        int rc = reader_.next_any(d, error);
        if (!reader_.pass_packets(packets_, error))
            rc = -1;
        if (rc == 1) {
            early_.emplace(d.index, std::move(d));
            continue;
        }
        if (rc == 2 && d.index >= next_) {
            // Those from d.index on come again, from one decoder.
            early_.erase(early_.lower_bound(d.index), early_.end());
            continue;
        }
        if (rc == 2) {
            error = shown(c_.input) + ": frame " + std::to_string(d.index) +
                    " came again from one decoder after it was written";
            rc = -1;
        }
        // A damaged frame cannot be fixed: the run stops there, after the frames before it.
        ended_ = true;
        end_rc_ = rc == 0 ? 0 : -1;
        end_error_ = error;
        if (rc != 0)
            early_.erase(early_.lower_bound(d.index), early_.end());
    }
}

void RunSteps::convert(FixedFrame &f) const {
    if (!f.fi)
        convert_frame(reader_, name_, spare_, converting_, f.decoded, f.fi);
}

void RunSteps::fix_with_dialog(FixedFrame &f) const {
    told_with_frame(f, [&] { run_.fix_with_dialog(f); });
}

void RunSteps::fix(FixedFrame &f, PluginProcess &process) const {
    convert(f);
    f.fi->results = process.buffers();
    const PluginRunner runner = kept_runner(process);
    told_with_frame(f, [&] { run_.fix_with_settings(f, runner); });
}

void RunSteps::finish(FixedFrame &f) const {
    told_with_frame(f, [&] { run_.finish(f); });
}

void RunSteps::told_with_frame(FixedFrame &f, const std::function<void()> &fix) const {
    const std::string frame = where(shown(c_.input), f.frame);
    try {
        fix();
    } catch (const Failure &why) {
        if (why.message.rfind(frame + ": ", 0) == 0)
            throw;
        throw Failure{why.status, frame + ": " + why.message};
    } catch (const std::bad_alloc &) {
        throw no_memory(frame, "the work on it");
    }
}

void PooledFrames::put_first(std::shared_ptr<FixedFrame> f) {
    delivered_(*f);
    ready_.push_back(std::move(f));
    pending_++;
}

int PooledFrames::next(VideoFrame &frame, std::string &error) {
    current_.reset();
    top_up();
    while (ready_.empty() && pending_ > 0 && pool_.deliver_next()) {
    }
    if (ready_.empty()) {
        if (decode_error_.empty())
            return 0;
        error = decode_error_;
        return -1;
    }
    current_ = std::move(ready_.front());
    ready_.pop_front();
    pending_--;
    frame = current_->frame;
    frame.pixels = current_->pixels;
    return 1;
}

void PooledFrames::top_up() {
    while (!ended_ && pending_ < ahead_) {
        auto f = std::make_shared<FixedFrame>(spare_);
        const int rc = decode_(*f, decode_error_);
        if (rc != 1) {
            ended_ = true;
            return;
        }
        // The work holds its own copies of fix_ and finish_: a job still running when the
        // pool ends may outlive this.
        pool_.submit({[fix = fix_, f](PluginProcess &process) { fix(*f, process); },
                      [this, f] {
                          delivered_(*f);
                          ready_.push_back(f);
                      },
                      [finish = finish_, f] { finish(*f); }});
        pending_++;
    }
}

FrameSource run_frames(const RunSteps &steps, PooledFrames &pooled,
                       std::optional<Failure> &stopped) {
    return [&steps, &pooled, &stopped, started = false](VideoFrame &f, std::string &error) mutable {
        try {
            if (!started) {
                started = true;
                if (steps.dialog_first()) {
                    auto first = steps.new_frame();
                    const int rc = steps.decode(*first, error);
                    if (rc != 1)
                        return rc;
                    steps.convert(*first);
                    steps.fix_with_dialog(*first);
                    pooled.put_first(std::move(first));
                }
            }
            return pooled.next(f, error);
        } catch (const Failure &why) {
            stopped = why;
        } catch (const std::bad_alloc &) {
            stopped = no_memory(shown(steps.input()), "the work on it");
        }
        error = stopped->message;
        return -1;
    };
}

} // namespace vesk::host::video_work
