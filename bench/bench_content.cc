#include "bench/bench_content.h"

#include <algorithm>
#include <vector>

#include "signal/video_signal.h"

namespace vesk::bench {

namespace {

uint32_t next_random(uint32_t &seed) {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
}

void put_pixel(uint8_t *p, int bpp, uint8_t r, uint8_t g, uint8_t b) {
    p[0] = r;
    p[1] = g;
    p[2] = b;
    if (bpp == 4)
        p[3] = 255;
}

// A grid of random colours, one every 2^shift pixels, read back with bilinear interpolation.
struct ColourGrid {
    size_t shift, cell, columns, rows;
    std::vector<int32_t> rgb; // 3 per grid point

    ColourGrid(size_t shift_, size_t width, size_t height, uint32_t seed)
        : shift(shift_), cell(size_t(1) << shift_), columns((width >> shift_) + 2),
          rows((height >> shift_) + 2), rgb(columns * rows * 3) {
        for (int32_t &v : rgb)
            v = int32_t(next_random(seed) & 255);
    }

    // The grid interpolated down to row y: 3 values per grid column, in 1/cell units.
    void row(size_t y, std::vector<int32_t> &out) const {
        size_t gy = y >> shift, fy = y & (cell - 1);
        out.resize(columns * 3);
        const int32_t *a = &rgb[gy * columns * 3], *b = a + columns * 3;
        for (size_t i = 0; i < columns * 3; i++)
            out[i] = a[i] * int32_t(cell - fy) + b[i] * int32_t(fy);
    }

    // Channel k at column x of an interpolated row, 0..255.
    int32_t at(const std::vector<int32_t> &row, size_t x, int k) const {
        size_t gx = x >> shift, fx = x & (cell - 1);
        int64_t v = int64_t(row[gx * 3 + k]) * int64_t(cell - fx) +
                    int64_t(row[(gx + 1) * 3 + k]) * int64_t(fx);
        return int32_t(v >> (2 * shift));
    }
};

constexpr int32_t SATURATION = 8; // in quarters: twice as far from grey

uint8_t clamp_byte(int32_t v) {
    return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Large soft shapes, finer detail on top and sensor noise: smooth like a photograph, but
// neighbouring pixels rarely repeat exactly. Colours are pushed away from grey so that the
// most vivid areas, a few per cent of the image, are unsafe.
void make_photo(uint8_t *pixels, size_t width, size_t height, int bpp) {
    const ColourGrid coarse(9, width, height, 11), fine(5, width, height, 12);
    std::vector<int32_t> coarse_row, fine_row;
    uint32_t seed = 13;
    uint8_t *p = pixels;
    for (size_t y = 0; y < height; y++) {
        coarse.row(y, coarse_row);
        fine.row(y, fine_row);
        for (size_t x = 0; x < width; x++, p += bpp) {
            uint32_t noise = next_random(seed);
            int32_t v[3];
            for (int k = 0; k < 3; k++)
                v[k] = (3 * coarse.at(coarse_row, x, k) + fine.at(fine_row, x, k)) / 4;
            int32_t grey = (v[0] + v[1] + v[2]) / 3;
            uint8_t c[3];
            for (int k = 0; k < 3; k++)
                c[k] = clamp_byte(grey + (v[k] - grey) * SATURATION / 4 +
                                  int32_t((noise >> (4 * k)) & 7) - 3);
            put_pixel(p, bpp, c[0], c[1], c[2]);
        }
    }
}

std::vector<uint32_t> unsafe_colours(int mode) {
    build_signal_tables(mode);
    std::vector<uint32_t> list;
    for (uint32_t rgb = 0; rgb < (1u << 24); rgb++)
        if (pixel_is_unsafe(int(rgb >> 16), int((rgb >> 8) & 255), int(rgb & 255)))
            list.push_back(rgb);
    return list;
}

// Six unsafe colours, each in a run a sixth of a row long.
void make_few_colours(int mode, uint8_t *pixels, size_t width, size_t height, int bpp) {
    static const uint8_t candidates[][3] = {{255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                                            {0, 255, 255}, {255, 0, 255}, {230, 20, 40},
                                            {30, 230, 60}, {250, 200, 0}, {255, 60, 255}};
    build_signal_tables(mode);
    std::vector<const uint8_t *> colours;
    for (const uint8_t *c : candidates)
        if (colours.size() < 6 && pixel_is_unsafe(c[0], c[1], c[2]))
            colours.push_back(c);
    uint8_t *p = pixels;
    for (size_t y = 0; y < height; y++)
        for (size_t x = 0; x < width; x++, p += bpp) {
            const uint8_t *c = colours[x * colours.size() / width];
            put_pixel(p, bpp, c[0], c[1], c[2]);
        }
}

// Every unsafe colour once, in a scrambled order, repeated: no pixel equals the one before.
void make_distinct_colours(int mode, uint8_t *pixels, size_t width, size_t height, int bpp) {
    std::vector<uint32_t> list = unsafe_colours(mode);
    uint32_t seed = 17;
    for (size_t i = list.size() - 1; i > 0; i--)
        std::swap(list[i], list[next_random(seed) % (i + 1)]);
    uint8_t *p = pixels;
    for (size_t i = 0, n = width * height; i < n; i++, p += bpp) {
        uint32_t c = list[i % list.size()];
        put_pixel(p, bpp, uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c));
    }
}

void make_gradient(uint8_t *pixels, size_t width, size_t height, int bpp) {
    uint8_t *p = pixels;
    for (size_t y = 0; y < height; y++)
        for (size_t x = 0; x < width; x++, p += bpp)
            put_pixel(p, bpp, uint8_t(x * 256 / width), uint8_t(y * 256 / height),
                      uint8_t((x + height - 1 - y) * 256 / (width + height)));
}

void make_tiled(uint8_t *pixels, size_t width, size_t height, int bpp) {
    constexpr size_t SIDE = 500;
    std::vector<uint8_t> patch(SIDE * SIDE * 3);
    uint32_t seed = 19;
    for (uint8_t &v : patch)
        v = uint8_t(next_random(seed));
    uint8_t *p = pixels;
    for (size_t y = 0; y < height; y++)
        for (size_t x = 0; x < width; x++, p += bpp) {
            const uint8_t *c = &patch[((y % SIDE) * SIDE + x % SIDE) * 3];
            put_pixel(p, bpp, c[0], c[1], c[2]);
        }
}

// Panels of flat colour on a flat ground, each with lines of 5 x 7 glyphs drawn at twice their
// size, with a one-pixel rule under each line.
void make_graphics(uint8_t *pixels, size_t width, size_t height, int bpp) {
    static const uint8_t palette[][3] = {{16, 24, 64},   {235, 235, 230}, {200, 30, 40},
                                         {250, 190, 20}, {30, 120, 200},  {20, 20, 20}};
    uint32_t seed = 23;
    std::vector<uint8_t> glyphs(64 * 7); // 64 glyphs of 7 rows of 5 bits
    for (uint8_t &row : glyphs)
        row = uint8_t(next_random(seed) & 31);
    uint8_t *p = pixels;
    const size_t panel = 400, line = 20, glyph = 12; // pixels
    for (size_t y = 0; y < height; y++)
        for (size_t x = 0; x < width; x++, p += bpp) {
            const size_t px = x / panel, py = y / panel;
            const uint8_t *ground = palette[(px * 7 + py * 3) % 4 == 0 ? 1 : 0];
            const uint8_t *ink = palette[2 + (px + py) % 4];
            const size_t ix = x % panel, iy = y % panel;
            const bool inside = ix >= 20 && ix < panel - 20 && iy >= 20 && iy < panel - 20;
            const uint8_t *c = inside ? palette[(px + 2 * py) % 3 == 0 ? 5 : 1] : ground;
            if (inside && iy % line == line - 1) {
                c = ink;
            } else if (inside && iy % line < 14) {
                const size_t gx = (ix - 20) / glyph, gy = (iy % line) / 2, bit = (ix - 20) % glyph;
                const uint32_t which = uint32_t((gx * 2654435761u + y / line * 40503u) >> 10) & 63;
                if (bit < 10 && (glyphs[which * 7 + gy] >> (bit / 2) & 1) != 0)
                    c = ink;
            }
            put_pixel(p, bpp, c[0], c[1], c[2]);
        }
}

void make_noise(uint8_t *pixels, size_t width, size_t height, int bpp) {
    uint32_t seed = 29;
    uint8_t *p = pixels;
    for (size_t i = 0, n = width * height; i < n; i++, p += bpp) {
        const uint32_t v = next_random(seed);
        put_pixel(p, bpp, uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16));
    }
}

// The layer a pass that reduces luminance would add over the photo: transparent, but for the
// unsafe pixels, which it replaces by darker ones.
void make_mask(int mode, uint8_t *pixels, size_t width, size_t height, int bpp) {
    make_photo(pixels, width, height, bpp);
    build_signal_tables(mode);
    uint8_t *p = pixels;
    for (size_t i = 0, n = width * height; i < n; i++, p += bpp) {
        if (pixel_is_unsafe(p[0], p[1], p[2])) {
            for (int k = 0; k < 3; k++)
                p[k] = uint8_t(p[k] * 3 / 4);
            if (bpp == 4)
                p[3] = 255;
        } else {
            std::fill(p, p + bpp, uint8_t(0));
        }
    }
}

} // namespace

const char *content_name(Content c) {
    switch (c) {
    case Content::Photo: return "photo";
    case Content::FewColours: return "few colours";
    case Content::DistinctColours: return "all distinct";
    case Content::Gradient: return "gradient";
    case Content::Tiled: return "tiled noise";
    case Content::Graphics: return "graphics";
    case Content::Noise: return "noise";
    case Content::Mask: return "mask";
    }
    return "?";
}

void make_content(Content c, int mode, uint8_t *pixels, size_t width, size_t height, int bpp) {
    switch (c) {
    case Content::Photo: make_photo(pixels, width, height, bpp); break;
    case Content::FewColours: make_few_colours(mode, pixels, width, height, bpp); break;
    case Content::DistinctColours: make_distinct_colours(mode, pixels, width, height, bpp); break;
    case Content::Gradient: make_gradient(pixels, width, height, bpp); break;
    case Content::Tiled: make_tiled(pixels, width, height, bpp); break;
    case Content::Graphics: make_graphics(pixels, width, height, bpp); break;
    case Content::Noise: make_noise(pixels, width, height, bpp); break;
    case Content::Mask: make_mask(mode, pixels, width, height, bpp); break;
    }
}

} // namespace vesk::bench
