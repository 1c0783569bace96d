// The report's scopes: counts of the pixels' display levels in the cells of each plot, drawn
// with their graticule and encoded as PNGs.
#include "host/report/scopes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/image/png_save.h"

namespace vesk::host {

namespace {

constexpr double PI = 3.14159265358979323846;

std::string ire_text(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

bool marks_fit(const RasterView &image, const RasterView &marks) {
    return marks.channels == 4 && marks.pixels != nullptr && marks.width == image.width &&
           marks.height == image.height && marks.size == size_t(image.width) * image.height * 4;
}

bool image_fits(const RasterView &image) {
    return (image.channels == 3 || image.channels == 4) && image.pixels != nullptr &&
           image.size == size_t(image.width) * image.height * image.channels;
}

// A plot's axis: the cell of a level is floor(level * k + offset), within the n cells.
struct Axis {
    double k, offset;
    uint32_t n;
    uint32_t at(double level) const {
        // Truncation is the floor here, above 0; no call to floor in the loop over the pixels.
        const double c = level * k + offset;
        return c < 1 ? 0 : c >= n - 1 ? n - 1 : uint32_t(c);
    }
};

// The waveform's rows, top down.
Axis level_axis(const ScopeScale &s, uint32_t height) {
    const double k = height / (s.top - s.bottom);
    return {-k, s.top * k, height};
}

uint32_t level_row(double ire, const ScopeScale &s, uint32_t height) {
    return level_axis(s, height).at(ire);
}

// The vectorscope's columns (U, left to right) and rows (V, top down).
Axis chroma_axis(const ScopeScale &s, uint32_t side, bool down) {
    const double k = side / (2 * s.edge);
    return {down ? -k : k, side / 2.0, side};
}

std::pair<uint32_t, uint32_t> chroma_cell(double u, double v, const ScopeScale &s, uint32_t side) {
    return {chroma_axis(s, side, false).at(u), chroma_axis(s, side, true).at(v)};
}

// Each channel value's part of a pixel's display levels, which are linear in the channels: a
// pixel then costs a few additions, which matters over a frame's millions. The chroma rows sum
// to 0, so blue's part is minus the others', which leaves a grey's chroma exactly 0 however
// the parts round, and its peak on its luma.
struct LevelParts {
    struct Part {
        float luma, u, v, unused;
    };
    double setup;
    Part part[3][256]; // one load for each channel of a pixel
    explicit LevelParts(Standard standard) : setup(setup_ire(standard)) {
        for (int k = 0; k < 3; k++)
            for (int value = 0; value < 256; value++) {
                const double c = value / 255.0;
                const DisplayLevels d =
                    display_levels(k == 0 ? c : 0, k == 1 ? c : 0, k == 2 ? c : 0, standard);
                part[k][value] = {float(d.luma - setup), float(d.u), float(d.v), 0};
            }
        for (int value = 0; value < 256; value++) {
            part[2][value].u = -(part[0][value].u + part[1][value].u);
            part[2][value].v = -(part[0][value].v + part[1][value].v);
        }
    }
};

bool marked_at(const RasterView &marks, size_t i) {
    uint32_t m;
    std::memcpy(&m, marks.pixels + i * 4, 4); // a pixel's four bytes, any of them set
    return m != 0;
}

struct Rgb {
    uint8_t r, g, b;
};
constexpr Rgb BACKGROUND = {12, 16, 26};
constexpr Rgb FAINT = {48, 56, 72};
constexpr Rgb GRATICULE = {150, 158, 172};
constexpr Rgb LIMIT = {SCOPE_LIMIT_COLOUR[0], SCOPE_LIMIT_COLOUR[1], SCOPE_LIMIT_COLOUR[2]};

uint8_t level(double v) {
    return uint8_t(std::lround(std::clamp(v, 0.0, 255.0)));
}

// A count's brightness, from 0.3 for one pixel to 1 for the fullest cell, so that a lone pixel
// still shows beside a million.
double brightness(uint32_t n, double log_most) {
    return n == 0 ? 0 : 0.3 + 0.7 * std::log1p(double(n)) / log_most;
}

// The plot's pixels: unsafe ones in magenta, the others green to white, the waveform's
// composite peaks in blue beneath them.
std::vector<uint8_t> shade(const ScopeCounts &c) {
    const size_t cells = size_t(c.width) * c.height;
    uint32_t most = 1;
    for (size_t i = 0; i < cells; i++)
        most = std::max({most, c.all[i], c.peaks.empty() ? 0u : c.peaks[i]});
    const double log_most = std::log1p(double(most));
    std::vector<uint8_t> rgb(cells * 3);
    for (size_t i = 0; i < cells; i++) {
        Rgb p = BACKGROUND;
        if (const double t = brightness(c.unsafe[i], log_most); t > 0) {
            p = {level(255 * t), 0, level(255 * t)};
        } else if (const double a = brightness(c.all[i], log_most); a > 0) {
            p = {level(40 + 215 * a * a), level(60 + 195 * a), level(50 + 205 * a * a)};
        } else if (!c.peaks.empty()) {
            if (const double k = brightness(c.peaks[i], log_most); k > 0)
                p = {level(30 + 60 * k), level(60 + 110 * k), level(110 + 145 * k)};
        }
        rgb[i * 3] = p.r;
        rgb[i * 3 + 1] = p.g;
        rgb[i * 3 + 2] = p.b;
    }
    return rgb;
}

bool is_background(const uint8_t *p) {
    return p[0] == BACKGROUND.r && p[1] == BACKGROUND.g && p[2] == BACKGROUND.b;
}

// Each lit cell spread over the empty ones around it, the brightest neighbour's colour on each:
// a flat colour fills one cell, which alone would be too small to see.
std::vector<uint8_t> spread(const std::vector<uint8_t> &rgb, uint32_t width, uint32_t height) {
    std::vector<uint8_t> out = rgb;
    for (uint32_t y = 0; y < height; y++)
        for (uint32_t x = 0; x < width; x++) {
            uint8_t *o = out.data() + (size_t(y) * width + x) * 3;
            if (!is_background(o))
                continue;
            int best = -1;
            for (uint32_t ny = y == 0 ? 0 : y - 1; ny <= std::min(y + 1, height - 1); ny++)
                for (uint32_t nx = x == 0 ? 0 : x - 1; nx <= std::min(x + 1, width - 1); nx++) {
                    const uint8_t *p = rgb.data() + (size_t(ny) * width + nx) * 3;
                    if (!is_background(p) && p[0] + p[1] + p[2] > best) {
                        best = p[0] + p[1] + p[2];
                        std::copy(p, p + 3, o);
                    }
                }
        }
    return out;
}

void put(std::vector<uint8_t> &rgb, uint32_t width, uint32_t x, uint32_t y, Rgb c,
         double alpha = 1) {
    uint8_t *p = rgb.data() + (size_t(y) * width + x) * 3;
    p[0] = level(p[0] + (c.r - p[0]) * alpha);
    p[1] = level(p[1] + (c.g - p[1]) * alpha);
    p[2] = level(p[2] + (c.b - p[2]) * alpha);
}

// Where nothing was counted, so that a graticule's faint lines never hide a pixel.
void put_behind(std::vector<uint8_t> &rgb, uint32_t width, uint32_t x, uint32_t y, Rgb c) {
    uint8_t *p = rgb.data() + (size_t(y) * width + x) * 3;
    if (is_background(p))
        put(rgb, width, x, y, c);
}

ScopePicture encoded(uint32_t width, uint32_t height, std::vector<uint8_t> rgb) {
    ScopePicture p;
    p.width = width;
    p.height = height;
    const Raster r{width, height, 3, std::move(rgb)};
    SaveOptions opt;
    opt.threads = 1; // a job's thread already has a core of its own
    std::string reason;
    if (!encode_png_in_memory(RasterView(&r), opt, p.png, reason))
        p.png.clear();
    return p;
}

struct Target {
    const char *name;
    double r, g, b;
};
constexpr Target BARS_75[] = {{"R", .75, 0, 0},    {"Mg", .75, 0, .75}, {"B", 0, 0, .75},
                              {"Cy", 0, .75, .75}, {"G", 0, .75, 0},    {"Yl", .75, .75, 0}};

ScopePicture vectorscope(const ScopeCounts &counts, Standard standard, const IreLimits &limits,
                         const ScopeScale &s) {
    const uint32_t side = counts.width;
    std::vector<uint8_t> rgb = spread(shade(counts), side, side);
    const double centre = side / 2.0;
    for (uint32_t i = 0; i < side; i++) {
        put_behind(rgb, side, i, side / 2, FAINT);
        put_behind(rgb, side, side / 2, i, FAINT);
    }
    // The limit, solid over the points: a pixel beyond it is plainly beyond.
    const double radius = limits.chroma / s.edge * centre;
    const int steps = int(std::ceil(2 * PI * radius * 2)) + 8;
    for (int k = 0; k < steps; k++) {
        const double a = 2 * PI * k / steps;
        const double u = limits.chroma * std::cos(a), v = limits.chroma * std::sin(a);
        const auto [x, y] = chroma_cell(u, v, s, side);
        put(rgb, side, x, y, LIMIT);
    }
    ScopePicture p;
    std::vector<ScopeLabel> labels;
    for (const Target &t : BARS_75) {
        const DisplayLevels d = display_levels(t.r, t.g, t.b, standard);
        const auto [x, y] = chroma_cell(d.u, d.v, s, side);
        for (int k = -4; k <= 4; k++)
            for (const auto &[dx, dy] : {std::pair{k, -4}, {k, 4}, {-4, k}, {4, k}}) {
                const int64_t px = int64_t(x) + dx, py = int64_t(y) + dy;
                if (px >= 0 && py >= 0 && px < side && py < side)
                    put(rgb, side, uint32_t(px), uint32_t(py), GRATICULE, 0.8);
            }
        // The name outside its square, along its angle.
        const double len = std::hypot(d.u, d.v), out = (len + s.edge * 0.14) / len;
        labels.push_back(
            {t.name, "target", 50 + 50 * d.u * out / s.edge, 50 - 50 * d.v * out / s.edge});
    }
    const double diagonal = std::sqrt(0.5);
    labels.push_back({ire_text(limits.chroma) + " IRE", "limit",
                      50 + 50 * limits.chroma * diagonal / s.edge + 4,
                      50 + 50 * limits.chroma * diagonal / s.edge + 4});
    labels.push_back({"U", "axis", 96, 46});
    labels.push_back({"V", "axis", 54, 4});
    p = encoded(side, side, std::move(rgb));
    p.labels = std::move(labels);
    p.caption = "U/V plane (plain BT.601 of the pixel values), centre for no chroma. Circle: the "
                "chroma limit, " +
                ire_text(limits.chroma) + " IRE, at scale (the edge is " + ire_text(s.edge) +
                " IRE from the centre). Squares: 75 % colour bars.";
    return p;
}

ScopePicture waveform(const ScopeCounts &counts, Standard standard, const IreLimits &limits,
                      const ScopeScale &s) {
    const uint32_t width = counts.width, height = counts.height;
    std::vector<uint8_t> rgb = shade(counts);
    std::vector<ScopeLabel> labels;
    auto label = [&](double ire, const char *kind) {
        const double y = (level_row(ire, s, height) + 0.5) * 100.0 / height;
        labels.push_back({ire_text(ire), kind, 0, y});
    };
    for (double ire = 20; ire < s.top; ire += 20)
        if (ire != 100) {
            for (uint32_t x = 0; x < width; x++)
                put_behind(rgb, width, x, level_row(ire, s, height), FAINT);
            label(ire, "level");
        }
    const double setup = setup_ire(standard);
    for (uint32_t x = 0; x < width; x++) {
        put(rgb, width, x, level_row(0, s, height), GRATICULE, 0.6);
        put(rgb, width, x, level_row(100, s, height), GRATICULE, 0.8);
        if (setup > 0 && x % 6 < 3)
            put(rgb, width, x, level_row(setup, s, height), GRATICULE, 0.6);
        put(rgb, width, x, level_row(limits.composite, s, height), LIMIT);
    }
    label(0, "level");
    label(100, "level");
    if (setup > 0)
        label(setup, "level");
    label(limits.composite, "limit");
    ScopePicture p = encoded(width, height, std::move(rgb));
    p.labels = std::move(labels);
    p.caption = "Luma in IRE (green; plain BT.601 of the pixel values), and luma plus chroma "
                "(blue), across the picture. Lines: "
                "the composite limit, " +
                ire_text(limits.composite) + " IRE; white, 100 IRE;" +
                (setup > 0 ? " setup, " + ire_text(setup) + " IRE;" : std::string()) +
                " black, 0 IRE.";
    return p;
}

} // namespace

double setup_ire(Standard standard) {
    return standard == Standard::Ntsc ? 7.5 : 0;
}

DisplayLevels display_levels(double r, double g, double b, Standard standard) {
    const double setup = setup_ire(standard), span = 100 - setup;
    const double y = 0.299 * r + 0.587 * g + 0.114 * b;
    return {setup + span * y, span * 0.492 * (b - y), span * 0.877 * (r - y)};
}

ScopeScale scope_scale(const IreLimits &limits) {
    ScopeScale s;
    s.edge = std::max(70.0, std::ceil(limits.chroma * 1.2 / 10) * 10);
    s.top = std::max(120.0, std::ceil((limits.composite + 10) / 10) * 10);
    return s;
}

namespace {

ScopeCounts empty_counts(uint32_t width, uint32_t height, bool peaks) {
    ScopeCounts c{width, height, {}, {}, {}};
    c.all.assign(size_t(width) * height, 0);
    c.unsafe.assign(c.all.size(), 0);
    if (peaks)
        c.peaks.assign(c.all.size(), 0);
    return c;
}

// One pass over the pixels for either scope or both, in single precision: this is a display,
// and a frame's millions of pixels each cost a few additions and a square root.
template <bool Vector, bool Wave>
void count_pixels(const RasterView &image, const RasterView &marks, const LevelParts &parts,
                  const ScopeScale &scale, ScopeCounts *vector, ScopeCounts *wave) {
    const bool marked = marks_fit(image, marks);
    const uint32_t side = Vector ? vector->width : 0;
    const Axis across = chroma_axis(scale, side, false), down = chroma_axis(scale, side, true);
    const float ka = float(across.k), kd = float(down.k), half = float(side / 2.0);
    const uint32_t width = Wave ? wave->width : 0, height = Wave ? wave->height : 0;
    const Axis rows = level_axis(scale, height);
    const float kr = float(rows.k), top = float(rows.offset - parts.setup * -rows.k);
    const uint64_t w = image.width;
    std::vector<uint32_t> first(Wave ? w : 0), end(Wave ? w : 0); // each column's plot columns
    for (uint64_t x = 0; Wave && x < w; x++) {
        first[x] = uint32_t(x * width / w);
        end[x] = std::max(first[x] + 1, uint32_t(((x + 1) * width + w - 1) / w));
    }
    // The waveform counted a column after another, its cells transposed at the end: the pixels
    // that fall in one column then stay in a few cache lines rather than one for each row.
    ScopeCounts columns = Wave ? empty_counts(height, width, true) : ScopeCounts{};
    // A cell from its position: truncation is the floor above 0.
    auto cell = [](float at, uint32_t n) {
        return at < 1 ? 0u : at >= float(n - 1) ? n - 1 : uint32_t(at);
    };
    for (uint64_t y = 0; y < image.height; y++) {
        const uint8_t *p = image.pixels + y * w * image.channels;
        for (uint64_t x = 0; x < w; x++, p += image.channels) {
            const size_t i = y * w + x;
            const LevelParts::Part &r = parts.part[0][p[0]], &g = parts.part[1][p[1]],
                                   &b = parts.part[2][p[2]];
            const float u = r.u + g.u + b.u, v = r.v + g.v + b.v;
            const bool unsafe = marked && marked_at(marks, i);
            if constexpr (Vector) {
                const size_t at =
                    size_t(cell(v * kd + half, side)) * side + cell(u * ka + half, side);
                vector->all[at]++;
                if (unsafe)
                    vector->unsafe[at]++;
            }
            if constexpr (Wave) {
                const float luma = r.luma + g.luma + b.luma;
                const float at = luma * kr + top;
                const size_t row = cell(at, height);
                const size_t peak = cell(at + std::sqrt(u * u + v * v) * kr, height);
                for (size_t col = first[x]; col < end[x]; col++) {
                    columns.all[col * height + row]++;
                    if (unsafe)
                        columns.unsafe[col * height + row]++;
                    columns.peaks[col * height + peak]++;
                }
            }
        }
    }
    for (size_t col = 0; Wave && col < width; col++)
        for (size_t row = 0; row < height; row++) {
            wave->all[row * width + col] = columns.all[col * height + row];
            wave->unsafe[row * width + col] = columns.unsafe[col * height + row];
            wave->peaks[row * width + col] = columns.peaks[col * height + row];
        }
}

} // namespace

ScopeCounts vectorscope_counts(const RasterView &image, const RasterView &marks, Standard standard,
                               const ScopeScale &scale, uint32_t side) {
    ScopeCounts c = empty_counts(side, side, false);
    if (image_fits(image) && side > 0)
        count_pixels<true, false>(image, marks, LevelParts(standard), scale, &c, nullptr);
    return c;
}

ScopeCounts waveform_counts(const RasterView &image, const RasterView &marks, Standard standard,
                            const ScopeScale &scale, uint32_t width, uint32_t height) {
    ScopeCounts c = empty_counts(width, height, true);
    if (image_fits(image) && width > 0 && height > 0)
        count_pixels<false, true>(image, marks, LevelParts(standard), scale, nullptr, &c);
    return c;
}

ReportScopes report_scopes(const RasterView &image, const RasterView &marks, Standard standard,
                           const IreLimits &limits, uint32_t picture_width) {
    const ScopeScale s = scope_scale(limits);
    ScopeCounts vector = empty_counts(VECTORSCOPE_SIDE, VECTORSCOPE_SIDE, false);
    ScopeCounts wave =
        empty_counts(std::max(picture_width, WAVEFORM_MIN_WIDTH), WAVEFORM_HEIGHT, true);
    if (image_fits(image))
        count_pixels<true, true>(image, marks, LevelParts(standard), s, &vector, &wave);
    return {vectorscope(vector, standard, limits, s), waveform(wave, standard, limits, s)};
}

} // namespace vesk::host
