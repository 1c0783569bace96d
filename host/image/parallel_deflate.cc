#include "host/image/parallel_deflate.h"

#include "host/image/png_filter.h"

#include <isa-l/igzip_lib.h>
#include <sched.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::host {

namespace {

constexpr size_t WINDOW = 32768;       // deflate's reach back, and so the dictionary's size
constexpr size_t BAND_BYTES = 1 << 20; // pixels per band: few bands lose little to the seams
constexpr size_t MAX_FEED = 1u << 30;  // zlib counts its input in 32 bits

constexpr size_t STAGE = 65536;
constexpr size_t SAMPLE_PIECES = 8;         // runs of rows spread over the band
constexpr size_t SAMPLE_PIECE_BYTES = 8192; // at least, each

// The ways a band may be deflated, when the choice lets cheaper ones stand in for its own
// (bench/png_choices.cc and bench/vips.sh measure them on each kind of content): the choice's
// level and strategy; Z_RLE, as small on photographs and several times faster; and ISA-L's
// fastest level, ten times faster than Z_RLE on noise, which nothing makes smaller. ISA-L's
// strongest level only looks for matches in a trial.
enum Way : int { CHOSEN, RLE, ISAL_FAST, ISAL_STRONG, WAYS };
constexpr int ZLIB_WAYS = 2; // those through zlib, the first two
// A sample that no way makes smaller by this much holds nothing to find.
constexpr double INCOMPRESSIBLE = 0.97;
// Where Z_RLE leaves more than this, searching for matches is slow (photographs).
constexpr double FEW_RUNS = 0.25;
// A cheaper way this much larger than the choice's own on a sample stands in for it: on tiled
// patterns ISA-L's strongest level and zlib's level 6 are within 0.5 % of each other, and
// which of the two is smaller changes from sample to sample.
constexpr double CLOSE = 1.03;
// Samples left under this share of their size show nothing to judge a band by.
constexpr double SHOWS_NOTHING = 0.01;

// An ISA-L stream and the buffer its level needs.
struct IsalStream {
    isal_zstream z;
    // Level 1's default, enough for level 3 too.
    std::vector<uint8_t> level_buf = std::vector<uint8_t>(ISAL_DEF_LVL1_DEFAULT);
};

// What one thread keeps from band to band.
struct Worker {
    z_stream z[ZLIB_WAYS]{}; // CHOSEN and RLE
    bool z_ready[ZLIB_WAYS] = {false, false};
    std::unique_ptr<IsalStream> isal;             // ISAL_FAST and ISAL_STRONG, once used
    std::vector<uint8_t> raw[2];                  // scratch of the row reader, alternating rows
    std::vector<uint8_t> zero;                    // the row above the first
    std::vector<uint8_t> candidate[FILTER_TYPES]; // a filtered row for each filter
    FilterAllRow filter_all = best_filter_all();
    std::vector<uint8_t> dictionary;
    std::vector<uint8_t> stage;         // filtered rows on their way to deflate
    std::vector<uint8_t> sample, trial; // some of them, and their deflated form

    Worker() = default;
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;
    ~Worker() {
        for (int k = 0; k < ZLIB_WAYS; k++)
            if (z_ready[k])
                deflateEnd(&z[k]);
    }
};

// A band's deflated bytes, in pages mapped for it alone: growing it touches no page that
// deflate does not write, and the pages go back to the system as soon as the band is handed
// on. Held in a vector that grows by doubling, freed bands would stay in the allocator's
// arena of each thread, several megabytes a thread.
class BandBytes {
  public:
    BandBytes() = default;
    BandBytes(const BandBytes &) = delete;
    BandBytes &operator=(const BandBytes &) = delete;
    BandBytes(BandBytes &&o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
          capacity_(std::exchange(o.capacity_, 0)) {}
    ~BandBytes() { release(); }

    uint8_t *data() { return data_; }
    size_t size() const { return size_; }
    // Room for at least n bytes; throws std::bad_alloc when there is no memory for it.
    void reserve(size_t n) {
        if (n <= capacity_)
            return;
        void *p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        if (size_ != 0)
            std::memcpy(p, data_, size_);
        const size_t size = size_;
        release();
        data_ = static_cast<uint8_t *>(p);
        capacity_ = n;
        size_ = size;
    }
    // New bytes read as zero, as those of a fresh mapping are.
    void resize(size_t n) {
        reserve(n);
        size_ = n;
    }
    void push_back(uint8_t b) {
        if (size_ == capacity_)
            reserve(std::max<size_t>(4096, capacity_ * 2));
        data_[size_++] = b;
    }
    void release() {
        if (data_ != nullptr)
            ::munmap(data_, capacity_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

  private:
    uint8_t *data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

struct Band {
    BandBytes bytes;
    uLong adler = 1;
    size_t length = 0; // filtered bytes
    DeflateResult result = DeflateResult::Ok;
    bool done = false;
};

// The filtered form of `row`, 1 + n bytes in one of the worker's buffers: under Adaptive,
// the first of the five filters with the least sum of magnitudes.
const uint8_t *filtered(Worker &w, RowFilter f, const uint8_t *row, const uint8_t *prev, size_t n,
                        size_t bpp) {
    if (f != RowFilter::Adaptive) {
        filter_one_plain(unsigned(f), row, prev, n, bpp, w.candidate[0].data());
        return w.candidate[0].data();
    }
    uint8_t *const out[FILTER_TYPES] = {w.candidate[0].data(), w.candidate[1].data(),
                                        w.candidate[2].data(), w.candidate[3].data(),
                                        w.candidate[4].data()};
    uint64_t sums[FILTER_TYPES];
    w.filter_all(row, prev, n, bpp, out, sums);
    size_t best = 0;
    for (size_t k = 1; k < FILTER_TYPES; k++)
        if (sums[k] < sums[best])
            best = k;
    return out[best];
}

enum class Flush { None, Sync, Finish };

// Feeds `size` bytes to stream z, zlib's or ISA-L's (their fields have the same names), and
// appends what it gives to `out`, growing it as needed. step(last) runs the stream once, `last`
// when these are the last bytes, and says -1 on failure, 0 while the stream has more to give
// and 1 when it has given all it can.
template <typename Stream, typename Bytes, typename Step>
bool pump(Stream &z, const uint8_t *data, size_t size, Bytes &out, Step step) {
    size_t used = out.size();
    int state = 1;
    do {
        const size_t feed = std::min(size, MAX_FEED);
        z.next_in = const_cast<uint8_t *>(data);
        z.avail_in = decltype(z.avail_in)(feed);
        data += feed;
        size -= feed;
        do {
            if (out.size() - used < 65536)
                out.resize(std::max(out.size() * 2, used + 65536));
            z.next_out = out.data() + used;
            z.avail_out = decltype(z.avail_out)(std::min(out.size() - used, MAX_FEED));
            state = step(size == 0);
            used = size_t(z.next_out - out.data());
        } while (state == 0);
    } while (size != 0 && state > 0);
    out.resize(used);
    return state > 0;
}

template <typename Bytes>
bool zlib_into(z_stream &z, const uint8_t *data, size_t size, Flush flush, Bytes &out) {
    const int last = flush == Flush::None   ? Z_NO_FLUSH
                     : flush == Flush::Sync ? Z_SYNC_FLUSH
                                            : Z_FINISH;
    return pump(z, data, size, out, [&](bool end) {
        const int now = end ? last : Z_NO_FLUSH;
        const int rc = deflate(&z, now);
        if (rc == Z_STREAM_ERROR)
            return -1;
        return z.avail_out == 0 || z.avail_in != 0 || (now == Z_FINISH && rc != Z_STREAM_END) ? 0
                                                                                              : 1;
    });
}

template <typename Bytes>
bool isal_into(isal_zstream &z, const uint8_t *data, size_t size, Flush flush, Bytes &out) {
    return pump(z, data, size, out, [&](bool end) {
        z.flush = end && flush == Flush::Sync ? SYNC_FLUSH : NO_FLUSH;
        z.end_of_stream = end && flush == Flush::Finish ? 1 : 0;
        if (isal_deflate(&z) != COMP_OK)
            return -1;
        return z.avail_out == 0 || z.avail_in != 0 ||
                       (z.end_of_stream && z.internal_state.state != ZSTATE_END)
                   ? 0
                   : 1;
    });
}

template <typename Bytes>
bool deflate_into(Worker &w, int way, const uint8_t *data, size_t size, Flush flush, Bytes &out) {
    if (way < ZLIB_WAYS)
        return zlib_into(w.z[way], data, size, flush, out);
    return isal_into(w.isal->z, data, size, flush, out);
}

struct Shape {
    size_t n, bpp; // bytes a row, bytes a pixel
    uint32_t band_rows, bands;
};

DeflateResult open_zlib(Worker &w, int k, int level, int strategy) {
    if (w.z_ready[k])
        return deflateReset(&w.z[k]) == Z_OK ? DeflateResult::Ok : DeflateResult::ZlibFailed;
    const int rc = deflateInit2(&w.z[k], level, Z_DEFLATED, -15, 8, strategy);
    if (rc == Z_MEM_ERROR)
        return DeflateResult::NoMemory;
    if (rc != Z_OK)
        return DeflateResult::ZlibFailed;
    w.z_ready[k] = true;
    return DeflateResult::Ok;
}

void prepare(Worker &w, const DeflateJob &job, const Shape &s) {
    if (!w.zero.empty())
        return;
    for (auto &r : w.raw)
        r.resize(s.n);
    w.zero.assign(s.n, 0);
    const size_t candidates = job.choice.filter == RowFilter::Adaptive ? 5 : 1;
    for (size_t k = 0; k < candidates; k++)
        w.candidate[k].resize(s.n + 1);
}

// The zlib header of a 32 KiB window, its level hint taken from `level`.
void zlib_header(int level, BandBytes &out) {
    const unsigned hint = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
    unsigned header = 0x7800 | hint << 6;
    header += 31 - header % 31;
    out.push_back(uint8_t(header >> 8));
    out.push_back(uint8_t(header));
}

// Filters rows [y, y + count) of the image into `out`, after what it holds: of each filtered
// row, all its bytes, or `keep` of them from the fraction `at` of the way along.
void filter_rows(Worker &w, const DeflateJob &job, const Shape &s, uint32_t y, uint32_t count,
                 std::vector<uint8_t> &out, size_t keep = SIZE_MAX, double at = 0) {
    keep = std::min(keep, s.n + 1);
    const size_t skip = size_t(double(s.n + 1 - keep) * at);
    const RowReader &reader = job.rows;
    const uint8_t *prev =
        y == 0 ? w.zero.data() : reader.row(reader.context, y - 1, w.raw[(y - 1) & 1].data());
    for (uint32_t end = y + count; y < end; y++) {
        const uint8_t *row = reader.row(reader.context, y, w.raw[y & 1].data());
        const uint8_t *f = filtered(w, job.choice.filter, row, prev, s.n, s.bpp);
        out.insert(out.end(), f + skip, f + skip + keep);
        prev = row;
    }
}

// Opens the stream of `way` for a band, primed with the dictionary when the band has rows
// above it.
DeflateResult start_band(Worker &w, const DeflateJob &job, int way, bool primed) {
    if (way >= ZLIB_WAYS) {
        if (!w.isal)
            w.isal = std::make_unique<IsalStream>();
        isal_zstream &z = w.isal->z;
        isal_deflate_init(&z);
        z.level = way == ISAL_FAST ? 1 : 3;
        z.level_buf = w.isal->level_buf.data();
        z.level_buf_size = uint32_t(w.isal->level_buf.size());
        z.gzip_flag = IGZIP_DEFLATE;
        if (primed && isal_deflate_set_dict(&z, w.dictionary.data(),
                                            uint32_t(w.dictionary.size())) != COMP_OK)
            return DeflateResult::ZlibFailed;
        return DeflateResult::Ok;
    }
    DeflateResult r =
        open_zlib(w, way, job.choice.level, way == CHOSEN ? job.choice.strategy : Z_RLE);
    if (r == DeflateResult::Ok && primed &&
        deflateSetDictionary(&w.z[way], w.dictionary.data(), uInt(w.dictionary.size())) != Z_OK)
        r = DeflateResult::ZlibFailed;
    return r;
}

// The size of `sample` deflated the given way, in `size`. Unprimed: the dictionary lies next
// to the first piece alone, and priming each trial would cost half as much as the trial.
DeflateResult trial(Worker &w, const DeflateJob &job, int way, const std::vector<uint8_t> &sample,
                    size_t &size) {
    DeflateResult r = start_band(w, job, way, false);
    if (r != DeflateResult::Ok)
        return r;
    w.trial.clear();
    if (!deflate_into(w, way, sample.data(), sample.size(), Flush::Finish, w.trial))
        return DeflateResult::ZlibFailed;
    size = w.trial.size();
    return DeflateResult::Ok;
}

// Which way the band [y0, y1) is deflated: the choice's own unless a cheaper way does as well
// on the rows sampled. The trials go from the cheapest: ISA-L's fastest level and Z_RLE on
// pieces of rows spread over the band; when neither makes them smaller (noise), ISA-L's
// fastest level, and when Z_RLE does as well as ISA-L and leaves much (photographs), Z_RLE,
// each only if ISA-L's strongest level agrees on contiguous rows. Where both leave little and
// Z_RLE does worse (gradients), the choice's own; else (tiled patterns, flat graphics, masks)
// Z_RLE or ISA-L's strongest level where it does as well as the choice's own on contiguous
// rows, or the choice's own.
DeflateResult pick_way(Worker &w, const DeflateJob &job, const Shape &s, uint32_t y0, uint32_t y1,
                       int &way) {
    way = CHOSEN;
    if (!job.choice.cheaper_when_close || job.choice.strategy == Z_RLE)
        return DeflateResult::Ok;
    const uint32_t rows = y1 - y0;
    const uint32_t run = uint32_t(
        std::min<uint64_t>(rows, std::max<uint64_t>(1, (SAMPLE_PIECE_BYTES + s.n) / (s.n + 1))));
    w.sample.clear();
    if (uint64_t(run) * SAMPLE_PIECES >= rows) {
        filter_rows(w, job, s, y0, rows, w.sample);
    } else {
        // Of rows wider than a piece, a piece's worth, from the left of the image to its right
        // down the band: what the rows above hold is out of the sample's reach either way.
        for (size_t i = 0; i < SAMPLE_PIECES; i++)
            filter_rows(w, job, s, uint32_t(y0 + (rows - run) * i / (SAMPLE_PIECES - 1)), run,
                        w.sample, SAMPLE_PIECE_BYTES, double(i) / (SAMPLE_PIECES - 1));
    }
    size_t size[WAYS] = {};
    DeflateResult r = trial(w, job, ISAL_FAST, w.sample, size[ISAL_FAST]);
    if (r == DeflateResult::Ok)
        r = trial(w, job, RLE, w.sample, size[RLE]);
    if (r != DeflateResult::Ok)
        return r;
    const double nothing = INCOMPRESSIBLE * double(w.sample.size());
    const bool noise = double(std::min(size[ISAL_FAST], size[RLE])) >= nothing;
    const size_t piece_least = std::min(size[ISAL_FAST], size[RLE]), piece_bytes = w.sample.size();
    // Z_RLE does worse than ISA-L's fastest level: there are matches to search for. Where
    // ISA-L's fastest level leaves little of the pieces too (gradients), nothing cheaper has
    // come near the choice's own.
    const bool runs_lose = !noise && size[RLE] > size[ISAL_FAST];
    if (runs_lose && double(size[ISAL_FAST]) < FEW_RUNS * double(w.sample.size()))
        return DeflateResult::Ok;
    // The pieces cannot show matches between rows, which a search of matches finds and Z_RLE
    // does not: before either cheaper way is taken, ISA-L's strongest level looks for them in
    // contiguous rows from the middle of the band, two windows' worth.
    const uint32_t count =
        uint32_t(std::min<uint64_t>(rows, std::max<uint64_t>(1, (2 * WINDOW + s.n) / (s.n + 1))));
    w.sample.clear();
    filter_rows(w, job, s, y0 + (rows - count) / 2, count, w.sample);
    if (w.sample.size() > 4 * WINDOW)
        w.sample.resize(4 * WINDOW);
    if ((r = trial(w, job, ISAL_STRONG, w.sample, size[ISAL_STRONG])) != DeflateResult::Ok)
        return r;
    if (noise && double(size[ISAL_STRONG]) >= INCOMPRESSIBLE * double(w.sample.size())) {
        way = ISAL_FAST;
        return DeflateResult::Ok;
    }
    const bool runs_may_do = !noise && !runs_lose;
    if (runs_may_do) {
        if ((r = trial(w, job, RLE, w.sample, size[RLE])) != DeflateResult::Ok)
            return r;
        if (size[RLE] <= size[ISAL_STRONG] &&
            double(size[RLE]) >= FEW_RUNS * double(w.sample.size())) {
            way = RLE;
            return DeflateResult::Ok;
        }
    }
    // The rows hold matches that the pieces did not show (tiled patterns), or Z_RLE leaves
    // little of them (flat graphics, masks): there the choice's own search may find more than
    // either, or not. So the choice's own deflates the same rows, and the cheapest way that
    // does about as well stands in for it: Z_RLE, else ISA-L's strongest level, faster than
    // zlib's level 6 on every kind measured. Masks come out 7 % smaller than the choice's own
    // at a quarter of its time. Rows that every way leaves at next to nothing, on both samples,
    // show nothing to judge by: flat rows of graphics 12000 pixels wide, whose band holds
    // glyphs where Z_RLE is 1.3 times larger.
    if ((r = trial(w, job, CHOSEN, w.sample, size[CHOSEN])) != DeflateResult::Ok)
        return r;
    if (double(size[CHOSEN]) < SHOWS_NOTHING * double(w.sample.size()) &&
        double(piece_least) < SHOWS_NOTHING * double(piece_bytes))
        return DeflateResult::Ok;
    const double close = CLOSE * double(size[CHOSEN]);
    if (runs_may_do && double(size[RLE]) <= close)
        way = RLE;
    else if (double(size[ISAL_STRONG]) <= close)
        way = ISAL_STRONG;
    return DeflateResult::Ok;
}

DeflateResult encode_band(Worker &w, const DeflateJob &job, const Shape &s, uint32_t b,
                          Band &band) {
    prepare(w, job, s);
    const uint32_t y0 = b * s.band_rows;
    const uint32_t y1 = uint32_t(std::min<uint64_t>(job.height, uint64_t(y0) + s.band_rows));
    if (y0 > 0) {
        // The rows of the band above that the window reaches, filtered again here so that
        // this band can refer to them as the whole stream would.
        const uint32_t reach = uint32_t(std::min<uint64_t>(y0, (WINDOW + s.n) / (s.n + 1)));
        w.dictionary.clear();
        filter_rows(w, job, s, y0 - reach, reach, w.dictionary);
        if (w.dictionary.size() > WINDOW)
            w.dictionary.erase(w.dictionary.begin(), w.dictionary.end() - WINDOW);
    } else {
        zlib_header(job.choice.level, band.bytes);
    }
    int way = CHOSEN;
    DeflateResult r = pick_way(w, job, s, y0, y1, way);
    if (r == DeflateResult::Ok)
        r = start_band(w, job, way, y0 > 0);
    if (r != DeflateResult::Ok)
        return r;
    // Deflate's bound for the band, in pages that are only touched as they are written.
    band.bytes.reserve(band.bytes.size() + compressBound(uLong(y1 - y0) * (s.n + 1)) + 1024);
    // The filtered rows go to deflate STAGE bytes at a time, at least: ISA-L takes a row at a
    // time at a fraction of its speed, and the whole band would cost each thread a megabyte.
    const RowReader &reader = job.rows;
    const uint8_t *prev =
        y0 == 0 ? w.zero.data() : reader.row(reader.context, y0 - 1, w.raw[(y0 - 1) & 1].data());
    w.stage.clear();
    for (uint32_t y = y0; y < y1; y++) {
        const uint8_t *row = reader.row(reader.context, y, w.raw[y & 1].data());
        const uint8_t *out = filtered(w, job.choice.filter, row, prev, s.n, s.bpp);
        w.stage.insert(w.stage.end(), out, out + s.n + 1);
        prev = row;
        const bool last = y + 1 == y1;
        if (w.stage.size() < STAGE && !last)
            continue;
        band.adler = isal_adler32(uint32_t(band.adler), w.stage.data(), w.stage.size());
        band.length += w.stage.size();
        const Flush flush = !last ? Flush::None : b + 1 < s.bands ? Flush::Sync : Flush::Finish;
        if (!deflate_into(w, way, w.stage.data(), w.stage.size(), flush, band.bytes))
            return DeflateResult::ZlibFailed;
        w.stage.clear();
    }
    return DeflateResult::Ok;
}

DeflateResult encode_band_safely(Worker &w, const DeflateJob &job, const Shape &s, uint32_t b,
                                 Band &band) {
    try {
        return encode_band(w, job, s, b, band);
    } catch (const std::bad_alloc &) {
        return DeflateResult::NoMemory;
    } catch (const std::length_error &) {
        return DeflateResult::NoMemory;
    }
}

// Hands a finished band to the sink, the stream's adler32 behind the last.
bool deliver(Band &band, uint32_t b, const Shape &s, const DeflateJob &job, uLong &adler,
             const DeflateSink &sink) {
    adler = adler32_combine(adler, band.adler, z_off_t(band.length));
    if (b + 1 == s.bands)
        for (int shift = 24; shift >= 0; shift -= 8)
            band.bytes.push_back(uint8_t(adler >> shift));
    const uint32_t rows_done =
        uint32_t(std::min<uint64_t>(job.height, uint64_t(b + 1) * s.band_rows));
    const bool ok = sink(band.bytes.data(), band.bytes.size(), rows_done);
    band.bytes.release();
    return ok;
}

DeflateResult deflate_here(const DeflateJob &job, const Shape &s, const DeflateSink &sink) {
    Worker w;
    uLong adler = 1;
    for (uint32_t b = 0; b < s.bands; b++) {
        Band band;
        DeflateResult r = encode_band_safely(w, job, s, b, band);
        if (r == DeflateResult::Ok && !deliver(band, b, s, job, adler, sink))
            r = DeflateResult::SinkFailed;
        if (r != DeflateResult::Ok)
            return r;
    }
    return DeflateResult::Ok;
}

} // namespace

uint32_t default_band_rows(uint32_t width, uint32_t channels) {
    const size_t row = std::max<size_t>(1, size_t(width) * channels);
    return uint32_t(std::clamp<size_t>(BAND_BYTES / row, 1, UINT32_MAX));
}

DeflateResult deflate_rows(const DeflateJob &job, const DeflateSink &sink) {
    Shape s;
    s.n = size_t(job.width) * job.channels;
    s.bpp = job.channels;
    s.band_rows = job.band_rows != 0 ? job.band_rows : default_band_rows(job.width, job.channels);
    s.bands = uint32_t((uint64_t(job.height) + s.band_rows - 1) / s.band_rows);
    const unsigned threads = std::min<unsigned>(std::max(job.threads, 1u), s.bands);
    if (threads <= 1)
        return deflate_here(job, s, sink);

    std::vector<Band> bands;
    try {
        bands.resize(s.bands);
    } catch (const std::bad_alloc &) {
        return DeflateResult::NoMemory;
    }
    std::mutex mutex;
    std::condition_variable finished, room;
    std::atomic<uint32_t> next{0};
    std::atomic<bool> stop{false};
    // Finished bands wait for the ones before them: without a bound, a slow band lets the
    // others pile up behind it, up to the whole compressed image.
    const uint32_t ahead = threads;
    uint32_t delivered = 0; // under mutex
    auto work = [&] {
        Worker w;
        for (;;) {
            const uint32_t b = next.fetch_add(1);
            if (b >= s.bands || stop.load())
                return;
            {
                std::unique_lock<std::mutex> lock(mutex);
                room.wait(lock, [&] { return stop.load() || b < delivered + ahead; });
            }
            if (stop.load())
                return;
            Band &band = bands[b];
            const DeflateResult r = encode_band_safely(w, job, s, b, band);
            std::lock_guard<std::mutex> lock(mutex);
            band.result = r;
            band.done = true;
            finished.notify_all();
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; t++) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error &) {
            break; // fewer threads than asked for
        } catch (const std::bad_alloc &) {
            break;
        }
    }
    if (pool.empty())
        return deflate_here(job, s, sink);

    DeflateResult result = DeflateResult::Ok;
    uLong adler = 1;
    for (uint32_t b = 0; b < s.bands && result == DeflateResult::Ok; b++) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            finished.wait(lock, [&] { return bands[b].done; });
        }
        result = bands[b].result;
        if (result == DeflateResult::Ok && !deliver(bands[b], b, s, job, adler, sink))
            result = DeflateResult::SinkFailed;
        std::lock_guard<std::mutex> lock(mutex);
        delivered = b + 1;
        room.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop.store(true);
        room.notify_all();
    }
    for (std::thread &t : pool)
        t.join();
    return result;
}

} // namespace vesk::host
