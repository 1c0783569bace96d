#include "host/image/png_fast_decode.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "host/image/png_metadata.h"
#include "host/image/png_unfilter.h"

namespace vesk::host {

namespace {

constexpr size_t READ_BUFFER = 256 << 10;
constexpr size_t ROWS_BUFFER = 1 << 20; // inflated rows between two calls of the inflater
constexpr uint32_t LARGEST_LENGTH = 0x7FFFFFFF;
// libpng refuses a non-IDAT chunk longer than this (its default chunk allocation limit).
constexpr uint32_t LARGEST_ANCILLARY = 8000000;

constexpr uint32_t chunk_type(const char (&name)[5]) {
    return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 |
           uint32_t(uint8_t(name[2])) << 8 | uint32_t(uint8_t(name[3]));
}
constexpr uint32_t IHDR = chunk_type("IHDR"), IDAT = chunk_type("IDAT"), IEND = chunk_type("IEND"),
                   TRNS = chunk_type("tRNS");

uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

bool is_critical(uint32_t type) {
    return (type & 0x20000000) == 0;
}

bool is_letter(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

} // namespace

struct PngFastDecoder::Inflater {
    inflate_state state;
    bool input_ended = false; // the IDAT chunks are all given
    uint64_t idat_limit = 0;  // longest IDAT chunk that libpng takes for this image
};

PngFastDecoder::PngFastDecoder(int fd, PngChunkKeeper *keeper)
    : fd_(fd), inflater_(std::make_unique<Inflater>()), keeper_(keeper) {}

PngFastDecoder::~PngFastDecoder() = default;

// At least n bytes from pos_ in the buffer; false at the end of the file or on an error.
bool PngFastDecoder::fill(size_t n) {
    if (end_ - pos_ >= n)
        return true;
    if (buf_.empty())
        buf_.resize(std::max(READ_BUFFER, n));
    if (buf_.size() - pos_ < n) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    while (end_ - pos_ < n) {
        const ssize_t got = ::pread(fd_, buf_.data() + end_, buf_.size() - end_, off_t(file_at_));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        end_ += size_t(got);
        file_at_ += uint64_t(got);
    }
    return true;
}

// Reads the next chunk's length and type; libpng refuses a length or a name out of range.
bool PngFastDecoder::next_chunk() {
    if (!fill(8))
        return false;
    const uint8_t *p = buf_.data() + pos_;
    left_ = be32(p);
    type_ = be32(p + 4);
    if (left_ > LARGEST_LENGTH || !std::all_of(p + 4, p + 8, is_letter))
        return false;
    if (type_ == IDAT ? left_ > inflater_->idat_limit : left_ > LARGEST_ANCILLARY)
        return false;
    crc_ = crc32_gzip_refl(0, p + 4, 4);
    pos_ += 8;
    return true;
}

// Passes over the data of the chunk, showing it to the keeper: every ancillary chunk goes
// through here whole, before and after the image data.
bool PngFastDecoder::skip_ancillary() {
    const bool kept = keeper_ != nullptr && keeper_->begin(type_, left_);
    while (left_ > 0) {
        if (!fill(1))
            return false;
        const size_t n = std::min<size_t>(left_, end_ - pos_);
        crc_ = crc32_gzip_refl(crc_, buf_.data() + pos_, n);
        if (kept)
            keeper_->add(buf_.data() + pos_, n);
        pos_ += n;
        left_ -= uint32_t(n);
    }
    if (!finish_chunk())
        return false;
    if (kept)
        keeper_->end(true);
    return true;
}

bool PngFastDecoder::finish_chunk() {
    if (left_ != 0 || !fill(4) || be32(buf_.data() + pos_) != crc_)
        return false;
    pos_ += 4;
    return true;
}

bool PngFastDecoder::read_header(PngFastHeader &header) {
    static const uint8_t signature[8] = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
    if (!fill(8) || std::memcmp(buf_.data(), signature, 8) != 0)
        return false;
    pos_ += 8;
    if (!next_chunk() || type_ != IHDR || left_ != 13 || !fill(13))
        return false;
    const uint8_t *p = buf_.data() + pos_;
    crc_ = crc32_gzip_refl(crc_, p, 13);
    if (keeper_ != nullptr && keeper_->begin(IHDR, 13))
        keeper_->add(p, 13);
    const uint32_t width = be32(p), height = be32(p + 4);
    const uint8_t depth = p[8], colour = p[9], compression = p[10], filter = p[11],
                  interlace = p[12];
    pos_ += 13;
    left_ = 0;
    if (!finish_chunk())
        return false;
    if (keeper_ != nullptr)
        keeper_->end(true);
    if (width == 0 || width > LARGEST_LENGTH || height == 0 || height > LARGEST_LENGTH ||
        depth != 8 || (colour != 2 && colour != 6) || compression != 0 || filter != 0 ||
        interlace != 0)
        return false;
    header_ = {width, height, colour == 6 ? 4u : 3u};

    // As libpng bounds an IDAT chunk: the image's filtered bytes and zlib's overhead on them.
    uint64_t row = uint64_t(width) * header_.channels + 1;
    uint64_t limit = uint64_t(height) * row;
    row = std::min<uint64_t>(row, 32566);
    limit += 6 + 5 * (limit / row + 1);
    inflater_->idat_limit =
        std::max<uint64_t>(std::min<uint64_t>(limit, LARGEST_LENGTH), LARGEST_ANCILLARY);

    for (;;) {
        if (!next_chunk())
            return false;
        if (type_ == IDAT) {
            if (keeper_ != nullptr)
                keeper_->begin(IDAT, left_);
            break;
        }
        if (is_critical(type_) || type_ == TRNS || !skip_ancillary())
            return false;
    }
    // zlib's header: deflate with a 32 KiB window and no preset dictionary. A smaller window
    // is left to libpng, where zlib refuses distances beyond it that ISA-L would follow.
    if (left_ < 2 || !fill(2))
        return false;
    const uint8_t cmf = buf_[pos_], flg = buf_[pos_ + 1];
    if (cmf != 0x78 || (flg & 0x20) != 0 || (cmf * 256u + flg) % 31 != 0)
        return false;
    header = header_;
    return true;
}

// Gives the inflater the next piece of image data, CRCs checked at each chunk's end. After the
// last IDAT chunk, the chunk that follows it has had its length and type read.
bool PngFastDecoder::feed_inflater() {
    inflate_state &st = inflater_->state;
    while (left_ == 0) {
        if (!finish_chunk() || !next_chunk())
            return false;
        if (type_ != IDAT) {
            inflater_->input_ended = true;
            return true;
        }
    }
    if (!fill(1))
        return false;
    const size_t n = std::min<size_t>(left_, end_ - pos_);
    st.next_in = buf_.data() + pos_;
    st.avail_in = uint32_t(n);
    crc_ = crc32_gzip_refl(crc_, buf_.data() + pos_, n);
    pos_ += n;
    left_ -= uint32_t(n);
    return true;
}

// Exactly n inflated bytes at `to`, as long as the stream does not end before them.
bool PngFastDecoder::inflate_into(uint8_t *to, size_t n) {
    inflate_state &st = inflater_->state;
    st.next_out = to;
    st.avail_out = uint32_t(n);
    while (st.avail_out > 0) {
        if (st.block_state == ISAL_BLOCK_FINISH)
            return false;
        if (st.avail_in == 0 && !inflater_->input_ended && !feed_inflater())
            return false;
        const uint32_t out_before = st.avail_out;
        const int32_t bits_before = st.read_in_length;
        const auto state_before = st.block_state;
        if (isal_inflate(&st) != ISAL_DECOMP_OK)
            return false;
        if (inflater_->input_ended && st.avail_in == 0 && st.avail_out == out_before &&
            st.read_in_length == bits_before && st.block_state == state_before)
            return false; // nothing left to decode from
    }
    return true;
}

// After the last row: the zlib stream ends there, its Adler-32 right, with no byte after it in
// the image data.
bool PngFastDecoder::stream_ends() {
    inflate_state &st = inflater_->state;
    uint8_t spare;
    while (st.block_state != ISAL_BLOCK_FINISH) {
        st.next_out = &spare;
        st.avail_out = 1;
        if (st.avail_in == 0 && !inflater_->input_ended && !feed_inflater())
            return false;
        const int32_t bits_before = st.read_in_length;
        const auto state_before = st.block_state;
        if (isal_inflate(&st) != ISAL_DECOMP_OK || st.avail_out == 0)
            return false; // damaged, or more data than the image holds
        if (inflater_->input_ended && st.avail_in == 0 && st.read_in_length == bits_before &&
            st.block_state == state_before)
            return false;
    }
    if (st.avail_in != 0)
        return false;
    if (!inflater_->input_ended) {
        if (left_ != 0 || !finish_chunk() || !next_chunk() || type_ == IDAT)
            return false;
        inflater_->input_ended = true;
    }
    return true;
}

// Rows are inflated on a thread of their own a few groups ahead of the thread that unfilters
// them, so that the two halves of decoding overlap; unfiltering stays in order, each row after
// the one it refers to.
bool PngFastDecoder::read_pixels(uint8_t *pixels,
                                 const std::function<void(uint64_t, uint64_t)> &progress) {
    const size_t row_bytes = size_t(header_.width) * header_.channels;
    const size_t filtered = row_bytes + 1;
    const size_t group = std::clamp<size_t>(ROWS_BUFFER / filtered, 1, header_.height);
    const size_t groups = (header_.height + group - 1) / group;
    constexpr size_t AHEAD = 3; // groups inflated and not yet unfiltered, at most
    const size_t slots = std::min(groups, AHEAD);
    std::vector<uint8_t> rows(slots * group * filtered);
    inflate_state &st = inflater_->state;
    isal_inflate_init(&st);
    st.crc_flag = ISAL_ZLIB;
    auto rows_of = [&](size_t g) { return std::min<size_t>(group, header_.height - g * group); };
    auto slot = [&](size_t g) { return rows.data() + (g % slots) * group * filtered; };

    std::mutex lock;
    std::condition_variable changed;
    size_t inflated = 0, unfiltered = 0; // groups
    bool failed = false, stopped = false;
    auto inflate_all = [&] {
        for (size_t g = 0; g < groups; g++) {
            {
                std::unique_lock<std::mutex> hold(lock);
                changed.wait(hold, [&] { return stopped || g - unfiltered < slots; });
                if (stopped)
                    return;
            }
            const bool ok = inflate_into(slot(g), rows_of(g) * filtered);
            {
                std::lock_guard<std::mutex> hold(lock);
                failed = !ok;
                inflated += ok;
            }
            changed.notify_all();
            if (!ok)
                return;
        }
    };
    std::thread inflater;
    if (groups > 1) {
        try {
            inflater = std::thread(inflate_all);
        } catch (const std::system_error &) {
        }
    }
    const bool alone = !inflater.joinable(); // then each group is inflated here, in its turn
    const uint8_t *previous = nullptr;
    uint8_t *row = pixels;
    bool ok = true;
    for (size_t g = 0; g < groups && ok; g++) {
        if (alone) {
            ok = inflate_into(slot(g), rows_of(g) * filtered);
        } else {
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [&] { return failed || inflated > g; });
            ok = inflated > g;
        }
        const uint8_t *from = slot(g);
        for (size_t i = 0; ok && i < rows_of(g); i++, from += filtered) {
            ok = png_unfilter_row(from[0], row, from + 1, previous, row_bytes, header_.channels);
            previous = row;
            row += row_bytes;
        }
        if (!alone) {
            std::lock_guard<std::mutex> hold(lock);
            unfiltered = g + 1;
        }
        changed.notify_all();
        if (ok && progress)
            progress(uint64_t(g * group + rows_of(g)), header_.height);
    }
    if (!alone) {
        {
            std::lock_guard<std::mutex> hold(lock);
            stopped = true;
        }
        changed.notify_all();
        inflater.join();
    }
    if (!ok)
        return false;
    if (!stream_ends())
        return false;
    // The chunk after the image data has had its length and type read.
    for (;;) {
        if (type_ == IEND)
            return left_ == 0 && finish_chunk();
        if (is_critical(type_) || type_ == TRNS || !skip_ancillary() || !next_chunk())
            return false;
    }
}

} // namespace vesk::host
