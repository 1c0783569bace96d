#include "host/steps/run_counts.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <vector>

#include "host/base/failure.h"
#include "host/image/flatten.h"
#include "host/steps/command_output.h"
#include "host/steps/image_output.h"
#include "host/steps/scan_procedure.h"

namespace vesk::host {

namespace {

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

// Of 16 pixels of 3 bytes: those with a byte that differs.
uint64_t changed_of_16_rgb(const uint8_t *a, const uint8_t *b) {
    uint64_t bytes = 0;
    for (int w = 0; w < 6; w++)
        bytes |= uint64_t(differing_bytes(a + 8 * w, b + 8 * w)) << (8 * w);
    const uint64_t pixels = bytes | bytes >> 1 | bytes >> 2;
    return uint64_t(std::popcount(pixels & 0x249249249249)); // each pixel's first bit
}

} // namespace

// Most rows of a fixed frame are unchanged: a whole-row comparison settles those. In the others,
// 3-byte pixels are compared sixteen at a time in words, and other pixels one by one where a
// run of sixteen differs.
uint64_t changed_in_row(const uint8_t *a, const uint8_t *b, uint32_t width, uint32_t c) {
    if (std::memcmp(a, b, size_t(width) * c) == 0)
        return 0;
    constexpr uint32_t RUN = 16;
    uint64_t n = 0;
    for (uint32_t x = 0; x < width; x += RUN) {
        const uint32_t run = std::min(RUN, width - x);
        const uint8_t *p = a + size_t(x) * c, *q = b + size_t(x) * c;
        if (c == 3 && run == RUN) {
            n += changed_of_16_rgb(p, q);
            continue;
        }
        if (std::memcmp(p, q, size_t(run) * c) == 0)
            continue;
        for (uint32_t i = 0; i < run; i++, p += c, q += c) {
            unsigned differs = 0;
            for (uint32_t k = 0; k < c; k++)
                differs |= unsigned(p[k] ^ q[k]);
            n += differs != 0;
        }
    }
    return n;
}

namespace {

// Pixels of the image as it is written (flattened) whose bytes differ from before. Each row is
// compared as soon as it is flattened, while it is in cache: into keep when the caller wants the
// flattened image (its memory reused when it has room), else into one row's room. A lone layer
// shown as it is needs no flattening at all.
uint64_t changed_pixels(const RasterView &before, const std::vector<OutputLayer> &now,
                        Raster *keep) {
    const uint32_t width = before.width, height = before.height, c = before.channels;
    const FlattenPlan plan = plan_flatten(now, width, height);
    const size_t row = size_t(width) * plan.channels;
    const bool as_is = plan.starts_with_bottom && plan.bottom_up.size() == 1;
    std::vector<uint8_t> one_row;
    if (keep != nullptr) {
        keep->width = width;
        keep->height = height;
        keep->channels = plan.channels;
        keep->pixels.resize(row * height);
    } else if (!as_is) {
        one_row.resize(row);
    }
    uint64_t n = 0;
    for (uint32_t y = 0; y < height; y++) {
        const uint8_t *flat;
        if (as_is && keep == nullptr) {
            flat = plan.bottom_up[0]->raster.pixels + y * row;
        } else {
            uint8_t *into = keep != nullptr ? keep->pixels.data() + y * row : one_row.data();
            flatten_row(plan, width, y, into);
            flat = into;
        }
        n += plan.channels != c
                 ? width
                 : changed_in_row(before.pixels + size_t(y) * width * c, flat, width, c);
    }
    return n;
}

// The unsafe pixels among the colours the input had.
UnsafeCount unsafe_in(const RunFacts &facts) {
    return count_unsafe(facts.procedure, facts.before, UnsafeTest(facts.used), facts.check_limits,
                        facts.file, facts.check_band_pixels);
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

namespace {

bool marked(const uint8_t *pixel) {
    uint32_t v;
    std::memcpy(&v, pixel, 4);
    return v != 0;
}

} // namespace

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
    uint64_t n = 0;
    const uint8_t *p = marks.pixels.data();
    size_t count = size_t(marks.width) * marks.height;
    for (size_t i = 0; i < count; i++, p += 4)
        n += marked(p);
    return n;
}

Counts count_run(const RunFacts &facts) {
    Counts counts;
    counts.pixels = uint64_t(facts.before.width) * facts.before.height;
    counts.changed =
        changed_pixels(facts.before, output_layers(facts.core, facts.image), facts.flattened);
    if (marks_every_unsafe_pixel(facts.before, facts.pass_layer != nullptr)) {
        counts.unsafe = marked_pixels(*facts.pass_layer);
        return counts;
    }
    try {
        const UnsafeCount n =
            facts.unsafe_beside.valid() ? facts.unsafe_beside.get() : unsafe_in(facts);
        counts.unsafe = n.unsafe;
        counts.transparent = n.transparent;
    } catch (const Failure &f) {
        warn("the unsafe pixels were not counted: " + f.message);
    } catch (const std::bad_alloc &) {
        warn("the unsafe pixels were not counted: " +
             no_memory(facts.file, "a check pass").message);
    }
    return counts;
}

} // namespace vesk::host
