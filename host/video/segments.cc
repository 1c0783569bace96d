// Giving the frames that the segments' decoders made, the lowest first of those waiting, up to a
// segment that ended badly: then its failure, or one decoder over the range from its first
// frame in doubt.
#include "host/video/segments.h"

#include <algorithm>
#include <limits>

namespace vesk::host {

VideoReader::Impl::Segments::Segments(Impl &reader, unsigned k, unsigned threads, size_t waiting)
    : in(reader), decoders(k), cutter(reader, flight), decoder(reader, flight, threads, waiting) {}

bool VideoReader::Impl::Segments::start() {
    // Decoders whose threads cannot start (for want of memory) leave fewer. The cutter, which
    // reads the file, starts last: without it, or without any decoder, nothing has been read
    // and the reader decodes alone.
    try {
        for (unsigned i = 0; i < decoders; i++)
            workers.emplace_back([this] { decoder.run(); });
    } catch (const std::exception &) {
        decoders = unsigned(workers.size());
    }
    if (decoders == 0)
        return false;
    try {
        workers.emplace_back([this] { cutter.run(); });
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

void VideoReader::Impl::Segments::stop() {
    {
        std::lock_guard<std::mutex> hold(flight.lock);
        flight.stopping = true;
    }
    flight.changed.notify_all();
    for (std::thread &t : workers)
        t.join();
    workers.clear();
}

int VideoReader::Impl::Segments::next(DecodedFrame &out, std::string &error) {
    std::unique_lock<std::mutex> hold(flight.lock);
    std::deque<SharedSegment> &segments = flight.segments;
    for (;;) {
        if (single != nullptr) {
            hold.unlock();
            return next_single(out, error);
        }
        while (!segments.empty() && segments.front()->done && segments.front()->ready.empty() &&
               !segments.front()->ended_badly())
            segments.pop_front();
        if (segments.empty() && flight.read_all) {
            in.end_index = given_max, in.end_pts = given_max_pts;
            in.packet_end = flight.packet_end;
            in.incomplete = flight.incomplete, in.incomplete_pts = flight.incomplete_pts;
            in.packets_until = flight.packets_until;
            in.cut = in.cut_short();
            return 0;
        }
        if (!segments.empty()) {
            Segment &front = *segments.front();
            if (front.done && front.ready.empty()) {
                if (const int rc = end_of(front, hold, out, error); rc != 0)
                    return rc;
                continue;
            }
            if (give_lowest(out)) {
                if (out.has_picture())
                    return 1;
                error = in.path + ": damaged video data at frame " + std::to_string(out.index);
                return 3;
            }
        }
        flight.changed.wait(hold);
    }
}

// The front segment, done and every frame of it given, ended badly: -1 with its failure, or one
// decoder takes over from its doubt, and 2 when frames from there on were given already (they
// are void), else 0 with `hold` locked again.
int VideoReader::Impl::Segments::end_of(Segment &front, std::unique_lock<std::mutex> &hold,
                                        DecodedFrame &out, std::string &error) {
    if (front.doubt_from < 0) {
        error = front.error;
        out.index = front.error_at >= 0 ? front.error_at : front.base;
        hold.unlock();
        stop();
        return -1;
    }
    const int64_t from = front.doubt_from, from_pts = front.doubt_pts;
    hold.unlock();
    stop();
    if (!take_over(from, from_pts, error))
        return -1;
    if (given_max >= from) {
        out.index = from;
        return 2;
    }
    hold.lock();
    return 0;
}

// The lowest frame waiting, of the segments up to one that ended badly; with the lock held.
bool VideoReader::Impl::Segments::give_lowest(DecodedFrame &out) {
    for (const SharedSegment &s : flight.segments) {
        if (!s->ready.empty()) {
            out = std::move(s->ready.front());
            s->ready.pop_front();
            if (out.index > given_max)
                given_max = out.index, given_max_pts = out.pts;
            flight.changed.notify_all();
            return true;
        }
        if (s->ended_badly())
            break;
    }
    return false;
}

namespace {

// Another reader of the same source, opened with `opt`; null + why when it would not open.
std::unique_ptr<VideoReader::Impl> reopen(const VideoReader::Impl &in, const VideoReadOptions &opt,
                                          std::string &why) {
    auto one = std::make_unique<VideoReader::Impl>();
    one->path = in.path;
    one->from_stdin = in.from_stdin;
    if (in.memory.data != nullptr)
        one->memory = MemoryInput{in.memory.data, in.memory.size, 0};
    return one->open(opt, why) ? std::move(one) : nullptr;
}

} // namespace

// One decoder over the range, as the reader would have been, from frame `from` on: from a
// keyframe before it when the frame found there is the one expected (its index and time stamp
// `from_pts`), else over the whole range again, dropping the frames before.
bool VideoReader::Impl::Segments::take_over(int64_t from, int64_t from_pts, std::string &error) {
    std::unique_ptr<Impl> one;
    DecodedFrame first;
    bool found = false;
    if (from > 0 && from_pts != AV_NOPTS_VALUE && !in.opt.range.by_time) {
        VideoReadOptions later = in.opt;
        later.range.first = std::max(later.range.first, from);
        std::string why;
        one = reopen(in, later, why);
        found = one != nullptr && one->next_decoded(first, why) == 1 && first.index == from &&
                first.pts == from_pts;
        if (!found)
            one.reset();
    }
    if (one == nullptr && (one = reopen(in, in.opt, error)) == nullptr)
        return false;
    std::lock_guard<std::mutex> hold(flight.lock);
    single = std::move(one);
    single_from = from;
    single_next = from;
    pending = std::move(first);
    has_pending = found;
    return true;
}

int VideoReader::Impl::Segments::next_single(DecodedFrame &out, std::string &error) {
    int rc = 1;
    if (has_pending) {
        has_pending = false;
        out = std::move(pending);
    } else {
        while ((rc = single->next_decoded(out, error)) == 1 && out.index < single_from) {
        }
    }
    if (rc == 1 || rc == 3) {
        std::lock_guard<std::mutex> hold(flight.lock);
        single_next = out.index + 1;
    }
    if (rc == 0)
        in.cut = single->cut;
    return rc;
}

int64_t VideoReader::Impl::Segments::lowest_to_come() {
    std::lock_guard<std::mutex> hold(flight.lock);
    if (single != nullptr)
        return single_next;
    for (const SharedSegment &s : flight.segments) {
        if (!s->ready.empty())
            return s->ready.front().index;
        if (!(s->done && !s->ended_badly()))
            return s->base + s->passed;
    }
    return flight.read_all ? std::numeric_limits<int64_t>::max() : flight.next_base;
}

void VideoReader::Impl::EndSegments::operator()(Segments *s) const {
    delete s;
}

// Other streams' packets to keep, which the segments' reading would leave out: a stream
// without packets (an attachment) has none.
bool VideoReader::Impl::keeps_packets() const {
    if (!opt.other_streams)
        return false;
    for (unsigned i = 0; i < format->nb_streams; i++)
        if (int(i) != stream && format->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_ATTACHMENT)
            return true;
    return false;
}

void VideoReader::Impl::decode_in_segments(unsigned decoders, unsigned threads, size_t waiting) {
    if (decoders <= 1 || format == nullptr || finished || opt.raw.given() || keeps_packets() ||
        segments != nullptr || packets_read > 0 || emitted_any ||
        codec_kind(format->streams[stream]->codecpar->codec_id) == Codec::Unsupported)
        return;
    try {
        segments.reset(new Segments(*this, decoders, threads, waiting));
    } catch (const std::bad_alloc &) {
        return; // decoded alone
    }
    if (!segments->start())
        segments.reset(); // its destructor stops the cutter
}

int VideoReader::Impl::next_any(DecodedFrame &out, std::string &error) {
    if (segments != nullptr)
        return segments->next(out, error);
    const int rc = next_decoded(out, error);
    if (rc == 1 || rc == 3)
        given_below = out.index + 1;
    if (rc < 0)
        out.index = given_below;
    return rc;
}

int64_t VideoReader::Impl::lowest_to_come() const {
    return segments != nullptr ? segments->lowest_to_come() : given_below;
}

} // namespace vesk::host
