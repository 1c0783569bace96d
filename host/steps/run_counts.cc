#include "host/steps/run_counts.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host/base/failure.h"
#include "host/image/flatten.h"
#include "host/plugins/plugin_pool.h"
#include "host/steps/command_output.h"
#include "host/steps/image_output.h"
#include "host/steps/scan_procedure.h"

namespace vesk::host {

namespace {

#if !defined(__SSE2__)
// Bit i set where byte i of the 8 bytes at a and b differ.
unsigned differing_bytes(const uint8_t *a, const uint8_t *b) {
    constexpr uint64_t LOW7 = 0x7f7f7f7f7f7f7f7f;
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    const uint64_t d = x ^ y;
    // The top bit of each byte that is not zero, without a carry between bytes.
    const uint64_t top = (((d & LOW7) + LOW7) | d) & ~LOW7;
    // Byte i's bit to bit i of the top byte; the partial products never meet.
    if constexpr (std::endian::native == std::endian::little) {
        return unsigned(((top >> 7) * 0x0102040810204080) >> 56);
    } else { // the bytes' order in the word is reversed
        unsigned m = 0;
        for (int i = 0; i < 8; i++)
            m |= unsigned(a[i] != b[i]) << i;
        return m;
    }
}
#endif

// Of 16 pixels of 3 bytes: bit 3i set where pixel i has a byte that differs.
uint64_t changed_of_16_rgb(const uint8_t *a, const uint8_t *b) {
    uint64_t bytes = 0;
#if defined(__SSE2__)
    for (int w = 0; w < 3; w++) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + 16 * w));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 16 * w));
        bytes |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)))) << (16 * w);
    }
    bytes = ~bytes & 0xffffffffffff;
#else
    for (int w = 0; w < 6; w++)
        bytes |= uint64_t(differing_bytes(a + 8 * w, b + 8 * w)) << (8 * w);
#endif
    return (bytes | bytes >> 1 | bytes >> 2) & 0x249249249249; // each pixel's first bit
}

// The bits set, without a call: the build does not assume an instruction for it.
unsigned ones(uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555;
    x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0f;
    return unsigned((x * 0x0101010101010101) >> 56);
}

// Calls at(x) for each pixel x of a row of width pixels of c bytes that differs between a and
// b, in order, as changed_in_row finds them.
template <typename At>
void each_changed_in_row(const uint8_t *a, const uint8_t *b, uint32_t width, uint32_t c, At at) {
    constexpr uint32_t RUN = 16;
    for (uint32_t x = 0; x < width; x += RUN) {
        const uint32_t run = std::min(RUN, width - x);
        const uint8_t *p = a + size_t(x) * c, *q = b + size_t(x) * c;
        if (c == 3 && run == RUN) {
            for (uint64_t m = changed_of_16_rgb(p, q); m != 0; m &= m - 1)
                at(x + uint32_t(std::countr_zero(m)) / 3);
            continue;
        }
        if (std::memcmp(p, q, size_t(run) * c) == 0)
            continue;
        for (uint32_t i = 0; i < run; i++, p += c, q += c) {
            unsigned differs = 0;
            for (uint32_t k = 0; k < c; k++)
                differs |= unsigned(p[k] ^ q[k]);
            if (differs != 0)
                at(x + i);
        }
    }
}

} // namespace

// Most rows of a fixed frame are unchanged: a whole-row comparison settles those. In the others,
// 3-byte pixels are compared sixteen at a time in words, and other pixels one by one where a
// run of sixteen differs.
uint64_t changed_in_row(const uint8_t *a, const uint8_t *b, uint32_t width, uint32_t c) {
    if (std::memcmp(a, b, size_t(width) * c) == 0)
        return 0;
    if (c == 3 && width % 16 == 0) { // the common case: only a count, no pixel by pixel
        uint64_t n = 0;
        for (uint32_t x = 0; x < width; x += 16)
            n += ones(changed_of_16_rgb(a + size_t(x) * 3, b + size_t(x) * 3));
        return n;
    }
    uint64_t n = 0;
    each_changed_in_row(a, b, width, c, [&n](uint32_t) { n++; });
    return n;
}

namespace {

bool marked(const uint8_t *pixel) {
    uint32_t v;
    std::memcpy(&v, pixel, 4);
    return v != 0;
}

uint64_t marked_in(const uint8_t *p, size_t count) {
    uint64_t n = 0;
    for (size_t i = 0; i < count; i++, p += 4)
        n += marked(p);
    return n;
}

// Pixels of the image as it is written (flattened) whose bytes differ from before; written
// becomes that image. Each row is compared as soon as it is flattened, while it is in cache,
// into keep when the caller wants the flattened image (its memory reused when it has room),
// else into room. A lone layer shown as it is needs no flattening at all.
// Calls work(first, end, piece) over the rows [0, height) cut into pieces of whole rows, each on
// a thread of its own, this one among them: at most threads pieces, and the rest of them here
// when no more threads can be had. The work on rows is mostly memory traffic, which a few
// threads share best.
template <typename Work>
void on_rows(uint32_t height, unsigned threads, unsigned &pieces, Work work) {
    constexpr uint32_t LEAST_ROWS = 32;
    pieces = std::max(1u, std::min({threads, 4u, height / LEAST_ROWS}));
    auto run = [&, n = pieces](unsigned i) {
        work(uint32_t(uint64_t(height) * i / n), uint32_t(uint64_t(height) * (i + 1) / n), i);
    };
    std::vector<std::thread> others;
    unsigned i = 1;
    try {
        for (; i < pieces; i++)
            others.emplace_back(run, i);
    } catch (const std::system_error &) {
    }
    for (unsigned left = i; left < pieces; left++)
        run(left);
    run(0);
    for (std::thread &t : others)
        t.join();
}

// The changed pixels of each row go to per_row. With marks (a layer of before's size), the
// pixels it marks are counted into marked, each row of it as the flattening has just read it.
uint64_t changed_pixels(const RasterView &before, const std::vector<OutputLayer> &now, Raster *keep,
                        Raster &room, RasterView &written, unsigned threads,
                        std::vector<uint32_t> &per_row, const Layer *marks, uint64_t &marked) {
    const uint32_t width = before.width, height = before.height, c = before.channels;
    const FlattenPlan plan = plan_flatten(now, width, height);
    const size_t row = size_t(width) * plan.channels;
    const bool as_is = plan.starts_with_bottom && plan.bottom_up.size() == 1 && keep == nullptr;
    Raster *into = keep != nullptr ? keep : &room;
    if (as_is) {
        written = plan.bottom_up[0]->raster;
    } else {
        into->width = width;
        into->height = height;
        into->channels = plan.channels;
        into->pixels.resize(row * height);
        written =
            RasterView(width, height, plan.channels, into->pixels.data(), into->pixels.size());
    }
    uint8_t *flattened = as_is ? nullptr : into->pixels.data();
    per_row.assign(height, 0);
    std::vector<uint64_t> marked_of(4, 0);
    unsigned pieces;
    on_rows(height, threads, pieces, [&](uint32_t first, uint32_t end, unsigned piece) {
        for (uint32_t y = first; y < end; y++) {
            if (!as_is)
                flatten_row(plan, width, y, flattened + y * row);
            if (marks != nullptr)
                marked_of[piece] += marked_in(marks->pixels.data() + size_t(y) * width * 4, width);
            const uint8_t *flat = written.pixels + y * row;
            per_row[y] = plan.channels != c
                             ? width
                             : uint32_t(changed_in_row(before.pixels + size_t(y) * width * c, flat,
                                                       width, c));
        }
    });
    marked = marked_of[0] + marked_of[1] + marked_of[2] + marked_of[3];
    uint64_t n = 0;
    for (uint32_t k : per_row)
        n += k;
    return n;
}

// The unsafe pixels among the colours the input had.
UnsafeCount unsafe_in(const RunFacts &facts) {
    return count_unsafe(facts.procedure, facts.before, UnsafeTest(facts.used), facts.check_limits,
                        facts.file, facts.check_band_pixels);
}

// A count that fails once the work is done is a warning: its figure stays empty.
template <typename Count> void or_warn(const RunFacts &facts, const char *what, Count count) {
    try {
        count();
    } catch (const Failure &f) {
        warn(std::string(what) + " were not counted: " + f.message);
    } catch (const std::bad_alloc &) {
        warn(std::string(what) +
             " were not counted: " + no_memory(facts.file, "a check pass").message);
    }
}

} // namespace

// An unsafe pixel of alpha 0 can stay all zero in the pass layer (blackened): only a layer over
// no such pixel marks every unsafe one.
bool marks_every_unsafe_pixel(const RasterView &before, bool pass_layer) {
    if (!pass_layer)
        return false;
    for (size_t i = 3; before.channels == 4 && i < before.size; i += 4)
        if (before.pixels[i] == 0)
            return false;
    return true;
}

AlphaView AlphaView::of(const RasterView &colours) {
    return colours.channels == 4 ? AlphaView{colours.pixels + 3, 4} : AlphaView{};
}

uint64_t marked_under_transparent(const uint8_t *marks, size_t count, AlphaView alpha) {
    uint64_t n = 0;
    for (size_t i = 0; alpha.at != nullptr && i < count; i++)
        n += alpha.at[i * alpha.step] == 0 && marked(marks + i * 4);
    return n;
}

void clear_marks_under_transparent(uint8_t *marks, size_t count, AlphaView alpha) {
    for (size_t i = 0; alpha.at != nullptr && i < count; i++)
        if (alpha.at[i * alpha.step] == 0)
            std::memset(marks + i * 4, 0, 4);
}

uint64_t marked_pixels(const Layer &marks) {
    return marked_in(marks.pixels.data(), size_t(marks.width) * marks.height);
}

namespace {

// The pixels whose bytes differ between before and written (of as many channels), in order,
// each as 4 bytes (RGB made opaque) in rows of before's width: their colours as written, and
// as they were unless marks is given; filled out with fully transparent black pixels, which no
// count takes for unsafe, to a whole number of GATHERED_ROWS rows: frames of a clip then mostly
// gather as many rows, whose buffers the plug-in writes again rather than anew. With marks (a layer
// that marks every unsafe pixel of before), how many of them it marks.
struct Gathered {
    Raster before, written;
    uint64_t marked = 0;
};

constexpr uint64_t GATHERED_ROWS = 32;

// The memory of this thread's last gatherings, for its next: frames of a clip gather about as
// much, and new memory would cost them its page faults every frame. Kept up to a frame's worth.
constexpr size_t KEPT_GATHERED_BYTES = size_t(16) << 20;
thread_local std::vector<uint8_t> kept_gathered[2];

void keep_gathered(std::vector<uint8_t> &&memory) {
    for (std::vector<uint8_t> &kept : kept_gathered)
        if (kept.capacity() < memory.capacity() && memory.capacity() <= KEPT_GATHERED_BYTES) {
            std::swap(kept, memory);
            return;
        }
}

Raster gathered_raster(uint32_t width, uint64_t pixels) {
    Raster r;
    for (std::vector<uint8_t> &kept : kept_gathered)
        if (kept.capacity() > r.pixels.capacity())
            std::swap(kept, r.pixels);
    r.width = width;
    const uint64_t rows = (pixels + width - 1) / width;
    r.height = uint32_t((rows + GATHERED_ROWS - 1) / GATHERED_ROWS * GATHERED_ROWS);
    r.channels = 4;
    r.pixels.assign(size_t(r.width) * r.height * 4, 0);
    return r;
}

Gathered gather_changed(const RasterView &before, const RasterView &written, uint64_t changed,
                        const std::vector<uint32_t> &per_row, const Layer *marks,
                        unsigned threads) {
    const uint32_t width = before.width, c = before.channels;
    Gathered g;
    g.written = gathered_raster(width, changed);
    if (marks == nullptr)
        g.before = gathered_raster(width, changed);
    const size_t row = size_t(width) * c;
    // Where each row's changed pixels start among them all: the rows' pieces gather apart.
    std::vector<uint64_t> from(per_row.size());
    uint64_t at = 0;
    for (size_t y = 0; y < per_row.size(); y++) {
        from[y] = at;
        at += per_row[y];
    }
    std::vector<uint64_t> marked_of(4, 0);
    unsigned pieces;
    on_rows(before.height, threads, pieces, [&](uint32_t first, uint32_t end, unsigned piece) {
        auto put = [c](uint8_t *to, const uint8_t *pixel) {
            std::memcpy(to, pixel, c);
            if (c == 3)
                to[3] = 255;
        };
        uint64_t n = 0;
        for (uint32_t y = first; y < end; y++) {
            if (per_row[y] == 0)
                continue;
            const uint8_t *a = before.pixels + y * row, *b = written.pixels + y * row;
            uint8_t *to_written = g.written.pixels.data() + from[y] * 4;
            uint8_t *to_before = marks == nullptr ? g.before.pixels.data() + from[y] * 4 : nullptr;
            const uint8_t *marks_row =
                marks != nullptr ? marks->pixels.data() + size_t(y) * width * 4 : nullptr;
            each_changed_in_row(a, b, width, c, [&](uint32_t x) {
                put(to_written, b + size_t(x) * c);
                to_written += 4;
                if (marks_row == nullptr) {
                    put(to_before, a + size_t(x) * c);
                    to_before += 4;
                } else {
                    n += marked(marks_row + size_t(x) * 4);
                }
            });
        }
        marked_of[piece] = n;
    });
    for (uint64_t n : marked_of)
        g.marked += n;
    return g;
}

// What the image as written leaves unsafe that shows. The test looks at each pixel alone, so
// only a changed pixel can have changed its verdict: when the changed pixels are fewer, this is
// what was unsafe before, less what of them was, plus what of them is, by check passes over
// them alone (what was from the marks, when the run made some that mark every unsafe pixel).
// Else one check pass over the whole image as written.
uint64_t still_unsafe_in(const RunFacts &facts, const Counts &counts, const RasterView &written,
                         const std::vector<uint32_t> &per_row, bool marks) {
    auto unsafe_of = [&](const RasterView &colours) {
        return count_unsafe(facts.procedure, colours, UnsafeTest(facts.used), facts.check_limits,
                            facts.file, facts.check_band_pixels)
            .unsafe;
    };
    const uint64_t checked = marks ? counts.changed : 2 * counts.changed;
    if (!counts.unsafe || written.channels != facts.before.channels || checked >= counts.pixels)
        return unsafe_of(written);
    Gathered g = gather_changed(facts.before, written, counts.changed, per_row,
                                marks ? facts.pass_layer : nullptr, facts.threads);
    const uint64_t were = marks ? g.marked : unsafe_of(&g.before);
    keep_gathered(std::move(g.before.pixels));
    const uint64_t are = unsafe_of(&g.written);
    keep_gathered(std::move(g.written.pixels));
    return *counts.unsafe - were + are;
}

} // namespace

Counts count_run(const RunFacts &facts) {
    // The run is over: on a pool's thread, the next job's pass may start beside the counting.
    PluginPool::pass_done();
    Counts counts;
    counts.pixels = uint64_t(facts.before.width) * facts.before.height;
    Raster room;
    RasterView written;
    std::vector<uint32_t> per_row;
    const bool marks = marks_every_unsafe_pixel(facts.before, facts.pass_layer != nullptr);
    // The marks are counted as the flattening reads them, when they cover the image row for row.
    const Layer *m = facts.pass_layer;
    const bool fold = marks && m->width == facts.before.width && m->height == facts.before.height;
    uint64_t marked = 0;
    counts.changed =
        changed_pixels(facts.before, output_layers(facts.core, facts.image), facts.flattened, room,
                       written, facts.threads, per_row, fold ? m : nullptr, marked);
    if (marks) {
        counts.unsafe = fold ? marked : marked_pixels(*m);
    } else {
        or_warn(facts, "the unsafe pixels", [&] {
            const UnsafeCount n =
                facts.unsafe_beside.valid() ? facts.unsafe_beside.get() : unsafe_in(facts);
            counts.unsafe = n.unsafe;
            counts.transparent = n.transparent;
        });
    }
    // What shows is what is judged: colour under fully transparent pixels stays apart. The
    // run's verdict stands on this count, so a count that fails fails the run (and a batch's
    // input that ran out of memory for it is tried again alone).
    try {
        counts.still_unsafe = still_unsafe_in(facts, counts, written, per_row, marks);
    } catch (const std::bad_alloc &) {
        throw no_memory(facts.file, "a check pass");
    }
    return counts;
}

} // namespace vesk::host
