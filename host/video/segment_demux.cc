// Reading a clip's video packets into segments: each cut at a keyframe that starts afresh, held
// until the segment after it shows that the cut holds, and released to the decoders in order
// (or dropped, before the range), a few ahead of them.
#include "host/video/segments.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace vesk::host {

namespace {

// A segment shorter than this goes on to the next keyframe: a decoder opened for every frame of
// an intra-only clip would cost more than it decodes.
constexpr size_t SHORTEST_SEGMENT = 8;
// A segment longer than this (two seconds or so), or larger, is left to one decoder with
// threads of its own: its packets would wait in memory, and its frames on one decoder's pace,
// which holds back every frame after it (measured: a 91-frame segment cost a third).
constexpr size_t LONGEST_SEGMENT = 64;
constexpr size_t LARGEST_SEGMENT = size_t(256) << 20;
// Segments read ahead of the decoders.
constexpr std::ptrdiff_t SEGMENTS_AHEAD = 2;

// A closed segment's frames in presentation order; false when its packets' times cannot say
// that order (one missing, or two alike).
bool order_frames(Segment &s) {
    s.pts.clear();
    for (const PacketPtr &p : s.packets) {
        if (p->pts == AV_NOPTS_VALUE)
            return false;
        s.pts.push_back(p->pts);
    }
    std::sort(s.pts.begin(), s.pts.end());
    return std::adjacent_find(s.pts.begin(), s.pts.end()) == s.pts.end();
}

// Whether `next` may follow `held` as a segment of its own: its keyframe is shown before its
// other frames and after every frame of `held`.
bool cut_holds(const Segment &held, const Segment &next) {
    return next.pts.front() == next.packets.front()->pts && held.pts.back() < next.pts.front();
}

} // namespace

bool SegmentFlight::stopped() {
    std::lock_guard<std::mutex> hold(lock);
    return stopping;
}

std::ptrdiff_t SegmentFlight::untaken() const {
    return std::count_if(segments.begin(), segments.end(),
                         [](const SharedSegment &s) { return !s->taken; });
}

SharedSegment SegmentFlight::first_untaken() const {
    for (const SharedSegment &s : segments)
        if (!s->taken)
            return s;
    return nullptr;
}

SegmentCutter::SegmentCutter(const VideoReader::Impl &in, SegmentFlight &flight)
    : in_(in), flight_(flight),
      codec_(codec_kind(in.format->streams[in.stream]->codecpar->codec_id)),
      length_size_(nal_length_size(codec_, in.format->streams[in.stream]->codecpar)) {}

void SegmentCutter::run() {
    PacketPtr p(av_packet_alloc());
    bool more = p != nullptr;
    if (p == nullptr)
        error_ = in_.path + ": not enough memory";
    while (more && !flight_.stopped()) {
        const int rc = av_read_frame(in_.format.get(), p.get());
        if (rc == AVERROR_EOF)
            break;
        if (rc < 0) {
            // One decoder reads up to the same failure and says it as it does.
            if (open_ != nullptr)
                open_->unsure = true;
            else
                error_ = in_.path + ": cannot read the file: " + ffmpeg_reason(rc);
            break;
        }
        if (p->stream_index != in_.stream) {
            av_packet_unref(p.get());
            continue;
        }
        // Where the packets end, for the reader to tell a cut; one read short is left out, as
        // the reader leaves it.
        const bool whole = (p->flags & AV_PKT_FLAG_CORRUPT) == 0;
        {
            std::lock_guard<std::mutex> hold(flight_.lock);
            if (p->pos >= 0)
                flight_.packet_end = p->pos + p->size;
            if (whole)
                flight_.packets_until =
                    VideoReader::Impl::packet_until(flight_.packets_until, p.get());
            else if (!flight_.incomplete)
                flight_.incomplete = true, flight_.incomplete_pts = p->pts;
        }
        if (!whole) {
            av_packet_unref(p.get());
            continue;
        }
        const Next next = add(p.get());
        more = next != Next::Stop;
        if (next != Next::Read)
            break;
    }
    p.reset();
    if (more)
        finish();
    std::lock_guard<std::mutex> hold(flight_.lock);
    flight_.read_all = true;
    flight_.changed.notify_all();
}

// The packet into the segment being read, which a keyframe that starts afresh may close first:
// Read on, Finish with what was read, or Stop, the rest left to one decoder.
SegmentCutter::Next SegmentCutter::add(AVPacket *p) {
    const bool afresh = starts_afresh(codec_, length_size_, p);
    // After a seek, one decoder copes with what comes before the range; a segment must start
    // afresh.
    if (open_ == nullptr && held_ == nullptr && in_.seeked && !afresh) {
        av_packet_unref(p);
        release_end("", true);
        return Next::Stop;
    }
    if (open_ == nullptr || (afresh && open_->packets.size() >= SHORTEST_SEGMENT)) {
        if (!close_open()) {
            av_packet_unref(p);
            return Next::Stop;
        }
        open_ = std::make_shared<Segment>();
        open_bytes_ = 0;
    }
    if ((open_bytes_ += size_t(p->size)) > LARGEST_SEGMENT ||
        open_->packets.size() >= LONGEST_SEGMENT) {
        av_packet_unref(p);
        open_->unsure = true;
        if (!order_frames(*open_))
            open_->pts.clear();
        return Next::Finish;
    }
    PacketPtr kept(av_packet_alloc());
    if (kept == nullptr) {
        av_packet_unref(p);
        error_ = in_.path + ": not enough memory";
        return Next::Finish;
    }
    av_packet_move_ref(kept.get(), p);
    open_->packets.push_back(std::move(kept));
    return Next::Read;
}

// Closes the open segment: it becomes the one held, or joins it. False once nothing more is to
// be read.
bool SegmentCutter::close_open() {
    if (open_ == nullptr)
        return true;
    if (!order_frames(*open_)) {
        // Time stamps that cannot say the order: one decoder from here on.
        open_->unsure = true;
        if (pass_held())
            release(std::move(open_), first_);
        return false;
    }
    if (held_ != nullptr && !cut_holds(*held_, *open_)) {
        std::move(open_->packets.begin(), open_->packets.end(), std::back_inserter(held_->packets));
        open_.reset();
        held_->unsure = !order_frames(*held_);
        return true;
    }
    if (!pass_held())
        return false;
    held_ = std::move(open_);
    return true;
}

bool SegmentCutter::pass_held() {
    return held_ == nullptr || release(std::move(held_), std::exchange(first_, false));
}

// What is left when the reading ends: the open segment and the one held before it.
void SegmentCutter::finish() {
    if (open_ != nullptr && open_->unsure) {
        if (pass_held())
            release(std::move(open_), first_);
    } else if (first_ && held_ == nullptr && open_ != nullptr) {
        // One segment in all: one decoder, with all its threads, is as quick.
        open_->unsure = true;
        release(std::move(open_), first_);
    } else if (close_open() && pass_held() && !error_.empty()) {
        release_end(error_, false);
    }
}

// The index one decoder gives the first frame after the reader's seek, as frame_done() takes
// it; false when that decoder would seek further back.
bool SegmentCutter::first_index_after_seek(int64_t pts, int64_t &index) const {
    return pts <= in_.seek_target && in_.index_of(pts, index);
}

// Hands a segment to the decoders, or drops it when it is wholly before the range; false once
// it is past the range, when nothing more is to be read.
bool SegmentCutter::release(SharedSegment s, bool first) {
    std::unique_lock<std::mutex> hold(flight_.lock);
    int64_t &next_base = flight_.next_base;
    if (!s->unsure && first && in_.seeked && !first_index_after_seek(s->min_pts(), next_base))
        s->unsure = true;
    s->base = next_base;
    // Past this segment only once it is in the flight: until then its frames are still to come,
    // as lowest_to_come() tells from next_base while the wait below lets go of the lock.
    int64_t end = next_base;
    if (!s->unsure) {
        end += int64_t(s->packets.size());
        bool before = false, after = false, before_last = false, after_last = false;
        in_.place(s->pts.front(), s->base, before, after);
        in_.place(s->pts.back(), end - 1, before_last, after_last);
        if (after || before_last) {
            next_base = end;
            return !after;
        }
        s->at_edge = before || after_last;
    }
    // Packets of at most a few segments wait for a decoder.
    flight_.changed.wait(hold,
                         [&] { return flight_.stopping || flight_.untaken() < SEGMENTS_AHEAD; });
    if (flight_.stopping)
        return false;
    next_base = end;
    const bool more = !s->unsure;
    flight_.segments.push_back(std::move(s));
    flight_.changed.notify_all();
    return more;
}

// An ending after the segments released: a failure to read, or doubt at the next frame.
void SegmentCutter::release_end(const std::string &error, bool doubt) {
    auto s = std::make_shared<Segment>();
    std::lock_guard<std::mutex> hold(flight_.lock);
    if (flight_.stopping)
        return;
    s->error = error;
    s->base = flight_.next_base;
    s->taken = s->done = true;
    s->doubt_from = doubt ? flight_.next_base : -1;
    flight_.segments.push_back(std::move(s));
    flight_.changed.notify_all();
}

} // namespace vesk::host
