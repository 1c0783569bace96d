// Frames of an intra-only encoder on several copies of it at once. FFV1 with a keyframe every
// frame starts each frame afresh: a copy opened with the same options gives, for any frame, the
// packet that one encoder gives it in turn, so the frames share out among the copies and their
// packets are handed back in the frames' order.
#include "host/video/video_output.h"

#include <algorithm>
#include <cstring>

#include "host/video/ffmpeg_log.h"

namespace vesk::host {

EncoderLanes::~EncoderLanes() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread &t : workers_)
        t.join();
}

bool EncoderLanes::start(const AVCodec *codec, AVCodecContext *first, const AVDictionary *args,
                         unsigned lanes, size_t window, std::string &reason) {
    window_ = std::max<size_t>(window, lanes);
    std::vector<AVCodecContext *> contexts{first};
    for (unsigned i = 1; i < lanes; i++) {
        CodecPtr c(avcodec_alloc_context3(codec));
        if (c == nullptr) {
            reason = "not enough memory";
            return false;
        }
        // As the first was opened: its fields, then the same options.
        c->width = first->width;
        c->height = first->height;
        c->pix_fmt = first->pix_fmt;
        c->time_base = first->time_base;
        c->framerate = first->framerate;
        c->sample_aspect_ratio = first->sample_aspect_ratio;
        c->thread_count = first->thread_count;
        c->colorspace = first->colorspace;
        c->color_range = first->color_range;
        c->color_primaries = first->color_primaries;
        c->color_trc = first->color_trc;
        c->flags = first->flags;
        AVDictionary *copy = nullptr;
        av_dict_copy(&copy, args, 0);
        const int rc = avcodec_open2(c.get(), codec, &copy);
        av_dict_free(&copy);
        // A copy that would write another header would not give the same packets either.
        if (rc < 0 || c->extradata_size != first->extradata_size ||
            (c->extradata_size > 0 &&
             std::memcmp(c->extradata, first->extradata, size_t(c->extradata_size)) != 0))
            break;
        contexts.push_back(c.get());
        owned_.push_back(std::move(c));
    }
    try {
        for (AVCodecContext *c : contexts)
            workers_.emplace_back([this, c] { run(c); });
    } catch (const std::exception &) {
        // Those that started share the frames.
    }
    if (workers_.empty()) {
        reason = "cannot start the encoding threads";
        return false;
    }
    return true;
}

// One copy's thread: the oldest frame that no copy has taken, one after another.
void EncoderLanes::run(AVCodecContext *c) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(hold, [&] { return stopping_ || untaken_ < jobs_.size(); });
        if (stopping_)
            return;
        const std::shared_ptr<Job> job = jobs_[untaken_++];
        hold.unlock();
        int rc = avcodec_send_frame(c, job->frame.get());
        while (rc >= 0) {
            PacketPtr p(av_packet_alloc());
            if (p == nullptr) {
                rc = AVERROR(ENOMEM);
                break;
            }
            rc = avcodec_receive_packet(c, p.get());
            if (rc >= 0)
                job->packets.push_back(std::move(p));
        }
        hold.lock();
        job->rc = rc == AVERROR(EAGAIN) ? 0 : rc;
        job->done = true;
        changed_.notify_all();
    }
}

bool EncoderLanes::send(FramePtr frame, int64_t index, const PacketWrite &write,
                        std::string &reason) {
    auto job = std::make_shared<Job>();
    job->frame = std::move(frame);
    job->index = index;
    {
        std::lock_guard<std::mutex> hold(lock_);
        jobs_.push_back(std::move(job));
    }
    changed_.notify_all();
    return write_done(write, false, reason);
}

bool EncoderLanes::finish(const PacketWrite &write, std::string &reason) {
    return write_done(write, true, reason);
}

// The oldest frames' packets, those encoded; with `all` or a full window, waiting for them.
bool EncoderLanes::write_done(const PacketWrite &write, bool all, std::string &reason) {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> hold(lock_);
            if (jobs_.empty())
                return true;
            if (all || jobs_.size() > window_)
                changed_.wait(hold, [&] { return jobs_.front()->done; });
            else if (!jobs_.front()->done)
                return true;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            untaken_--;
        }
        if (job->rc < 0) {
            reason =
                "cannot encode frame " + std::to_string(job->index) + ": " + ffmpeg_reason(job->rc);
            return false;
        }
        for (PacketPtr &p : job->packets)
            if (!write(p.get(), reason))
                return false;
        std::lock_guard<std::mutex> hold(lock_);
        spare_.push_back(std::move(job->frame));
    }
}

FramePtr EncoderLanes::spare() {
    std::lock_guard<std::mutex> hold(lock_);
    if (spare_.empty())
        return nullptr;
    FramePtr f = std::move(spare_.back());
    spare_.pop_back();
    return f;
}

} // namespace vesk::host
