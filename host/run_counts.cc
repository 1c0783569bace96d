#include "host/run_counts.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "host/command_failure.h"
#include "host/command_output.h"
#include "host/image_output.h"
#include "host/scan_procedure.h"

namespace vesk::host {

namespace {

// Most rows of a fixed frame are unchanged: a whole-row comparison settles them, and only the
// others are compared pixel by pixel.
uint64_t changed_in_row(const uint8_t *a, const uint8_t *b, uint32_t width, uint32_t c) {
    if (std::memcmp(a, b, size_t(width) * c) == 0)
        return 0;
    uint64_t n = 0;
    for (uint32_t x = 0; x < width; x++, a += c, b += c) {
        bool differs = false;
        for (uint32_t k = 0; k < c; k++)
            differs |= a[k] != b[k];
        n += differs;
    }
    return n;
}

// Pixels of the image as it is written (flattened) whose bytes differ from before, flattened a
// strip of rows at a time so that no second whole image is held.
uint64_t changed_pixels(const RasterView &before, const std::vector<OutputLayer> &now) {
    const uint32_t width = before.width, height = before.height, strip = 64;
    uint64_t n = 0;
    for (uint32_t y = 0; y < height; y += strip) {
        const uint32_t rows = std::min(strip, height - y);
        std::vector<OutputLayer> part = now;
        for (OutputLayer &l : part) {
            const size_t row = size_t(width) * l.raster.channels;
            l.raster =
                RasterView(width, rows, l.raster.channels, l.raster.pixels + y * row, rows * row);
        }
        const Raster flat = flatten(part, width, rows);
        const uint32_t c = before.channels;
        const uint8_t *a = before.pixels + size_t(y) * width * c;
        if (flat.channels != c) {
            n += uint64_t(width) * rows;
            continue;
        }
        for (uint32_t r = 0; r < rows; r++)
            n += changed_in_row(a + size_t(r) * width * c,
                                flat.pixels.data() + size_t(r) * width * c, width, c);
    }
    return n;
}

// The unsafe pixels among the colours the input had.
uint64_t unsafe_in(const RunFacts &facts) {
    return count_unsafe(facts.procedure, facts.before,
                        {facts.used.scan.mode, {facts.used.composite_ire, facts.used.chroma_ire}},
                        facts.check_limits, facts.file, facts.check_band_pixels);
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

uint64_t marked_pixels(const Layer &marks) {
    uint64_t n = 0;
    const uint8_t *p = marks.pixels.data();
    size_t count = size_t(marks.width) * marks.height;
    for (size_t i = 0; i < count; i++, p += 4)
        n += (p[0] | p[1] | p[2] | p[3]) != 0;
    return n;
}

Counts count_run(const RunFacts &facts) {
    Counts counts;
    counts.pixels = uint64_t(facts.before.width) * facts.before.height;
    counts.changed = changed_pixels(facts.before, output_layers(facts.core, facts.image));
    if (marks_every_unsafe_pixel(facts.before, facts.pass_layer != nullptr)) {
        counts.unsafe = marked_pixels(*facts.pass_layer);
        return counts;
    }
    try {
        counts.unsafe = facts.unsafe_beside.valid() ? facts.unsafe_beside.get() : unsafe_in(facts);
    } catch (const Failure &f) {
        warn("the unsafe pixels were not counted: " + f.message);
    } catch (const std::bad_alloc &) {
        warn("the unsafe pixels were not counted: " +
             no_memory(facts.file, "a check pass").message);
    }
    return counts;
}

} // namespace vesk::host
