// The other streams' packets, met on the way to the video's: kept for a writer in the order
// read, and within a range held until the video frames around them show whether they fall in
// it, those of its time passed and the rest dropped.
#include "host/video/reader_state.h"

namespace vesk::host {

namespace {

int64_t packet_time(const AVPacket *p) {
    return p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
}

} // namespace

// A packet of another stream: passed on for a whole clip, held within a range.
int VideoReader::Impl::pass_on(AVPacket *p, std::string &error) {
    if (!opt.other_streams)
        return 0;
    PacketPtr copy(av_packet_alloc());
    if (copy == nullptr) {
        error = path + ": not enough memory";
        return -1;
    }
    av_packet_move_ref(copy.get(), p);
    (opt.range.whole() ? passed : held).push_back(std::move(copy));
    return 0;
}

// Passes on (or with !forward drops) the held packets that come before video_pts; those before
// the range's first frame are dropped.
void VideoReader::Impl::release_before(int64_t video_pts, bool forward) {
    for (auto it = held.begin(); it != held.end();) {
        const AVPacket *p = it->get();
        const AVRational tb = format->streams[p->stream_index]->time_base;
        const int64_t t = packet_time(p);
        const bool before_end = video_pts == AV_NOPTS_VALUE || t == AV_NOPTS_VALUE ||
                                av_compare_ts(t, tb, video_pts, time_base) < 0;
        if (!before_end) {
            ++it;
            continue;
        }
        const bool in_range = t == AV_NOPTS_VALUE || range_first_pts == AV_NOPTS_VALUE ||
                              av_compare_ts(t, tb, range_first_pts, time_base) >= 0;
        if (forward && in_range)
            passed.push_back(std::move(*it));
        it = held.erase(it);
    }
}

void VideoReader::Impl::drop_held() {
    held.clear();
}

bool VideoReader::Impl::pass_packets(const PacketSink &sink, std::string &error) {
    while (!passed.empty()) {
        const PacketPtr p = std::move(passed.front());
        passed.pop_front();
        if (!sink(p.get(), error)) {
            passed.clear();
            drop_held();
            return false;
        }
    }
    return true;
}

} // namespace vesk::host
