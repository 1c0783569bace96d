// The report's scopes on small made-up images: where a colour lands on the vectorscope, what a
// ramp draws on the waveform, and that the PNGs decode with the limits drawn.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "host/image/image_files.h"
#include "host/report/scopes.h"

namespace {

using namespace vesk::host;

std::vector<uint8_t> flat(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> p(size_t(w) * h * 3);
    for (size_t i = 0; i < p.size(); i += 3) {
        p[i] = r;
        p[i + 1] = g;
        p[i + 2] = b;
    }
    return p;
}

RasterView view(uint32_t w, uint32_t h, const std::vector<uint8_t> &p, uint32_t channels = 3) {
    return RasterView(w, h, channels, p.data(), p.size());
}

// The cells that hold any count, as (x, y) with the count.
struct Filled {
    uint32_t x, y, n;
};
std::vector<Filled> filled(const ScopeCounts &c, const std::vector<uint32_t> &counts) {
    std::vector<Filled> out;
    for (uint32_t y = 0; y < c.height; y++)
        for (uint32_t x = 0; x < c.width; x++)
            if (const uint32_t n = counts[size_t(y) * c.width + x]; n > 0)
                out.push_back({x, y, n});
    return out;
}

Raster decoded(const std::vector<uint8_t> &png, const std::string &name) {
    const std::string path = testing::TempDir() + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::fwrite(png.data(), 1, png.size(), f);
    std::fclose(f);
    Raster r;
    std::vector<std::string> warnings;
    std::string error;
    EXPECT_TRUE(load_png(path, {}, r, warnings, error)) << error;
    return r;
}

size_t pixels_of(const Raster &r, const uint8_t colour[3]) {
    size_t n = 0;
    for (size_t i = 0; i + 3 <= r.pixels.size(); i += r.channels)
        n += r.pixels[i] == colour[0] && r.pixels[i + 1] == colour[1] &&
             r.pixels[i + 2] == colour[2];
    return n;
}

TEST(Scopes, AColourLandsAtItsChromaOnTheVectorscope) {
    // Greys have no chroma: every one at the centre. A saturated colour lands at its angle in
    // the U/V plane (red near 103 degrees, blue near 347), as far out as its amplitude.
    struct Case {
        const char *name;
        uint8_t r, g, b;
        double angle; // degrees from +U towards +V; any for a grey
        bool grey;
    };
    const std::vector<Case> cases = {
        {"black", 0, 0, 0, 0, true},           {"mid grey", 128, 128, 128, 0, true},
        {"white", 255, 255, 255, 0, true},     {"red", 255, 0, 0, 103.4, false},
        {"blue", 0, 0, 255, 347.1, false},     {"green", 0, 255, 0, 240.9, false},
        {"yellow", 255, 255, 0, 167.1, false},
    };
    const uint32_t side = 256;
    for (Standard standard : {Standard::Ntsc, Standard::Pal})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (standard == Standard::Ntsc ? " NTSC" : " PAL"));
            const std::vector<uint8_t> p = flat(7, 5, c.r, c.g, c.b);
            const ScopeScale scale;
            const ScopeCounts counts = vectorscope_counts(view(7, 5, p), {}, standard, scale, side);
            const std::vector<Filled> cells = filled(counts, counts.all);
            ASSERT_EQ(cells.size(), 1u);
            EXPECT_EQ(cells[0].n, 35u);
            EXPECT_TRUE(filled(counts, counts.unsafe).empty()); // no marks, none unsafe
            const double x = cells[0].x + 0.5 - side / 2.0, y = side / 2.0 - (cells[0].y + 0.5);
            if (c.grey) {
                EXPECT_LE(std::hypot(x, y), 1.0);
                continue;
            }
            double angle = std::atan2(y, x) * 180 / 3.14159265358979323846;
            angle += angle < 0 ? 360 : 0;
            EXPECT_NEAR(angle, c.angle, 1.0);
            // As far out as its amplitude in IRE, at the plot's scale.
            const DisplayLevels d = display_levels(c.r / 255.0, c.g / 255.0, c.b / 255.0, standard);
            EXPECT_NEAR(std::hypot(x, y), std::hypot(d.u, d.v) / scale.edge * side / 2, 1.0);
        }
}

TEST(Scopes, MarkedPixelsAreCountedApartAsUnsafe) {
    const uint32_t w = 4, h = 2;
    std::vector<uint8_t> p = flat(w, h, 128, 128, 128), marks(size_t(w) * h * 4, 0);
    p[0] = 255, p[1] = p[2] = 0; // one red pixel, the check's unsafe one
    marks[3] = 255;
    const ScopeCounts v =
        vectorscope_counts(view(w, h, p), view(w, h, marks, 4), Standard::Ntsc, ScopeScale{}, 64);
    const std::vector<Filled> unsafe = filled(v, v.unsafe), all = filled(v, v.all);
    ASSERT_EQ(unsafe.size(), 1u);
    EXPECT_EQ(unsafe[0].n, 1u);
    EXPECT_EQ(all.size(), 2u);
    const ScopeCounts wf =
        waveform_counts(view(w, h, p), view(w, h, marks, 4), Standard::Ntsc, ScopeScale{}, 8, 140);
    const std::vector<Filled> unsafe_wf = filled(wf, wf.unsafe);
    ASSERT_EQ(unsafe_wf.size(), 2u); // the red pixel's column spreads over two of the plot's
    EXPECT_EQ(unsafe_wf[0].x, 0u);
    EXPECT_EQ(unsafe_wf[1].x, 1u);
}

TEST(Scopes, AHorizontalRampDrawsADiagonalOnTheWaveform) {
    // Black to white left to right: each plot column holds its rows at one level, rising
    // steadily from setup to 100 IRE; a narrow image's columns spread, a wide one's merge.
    for (const auto &[w, width] : {std::pair<uint32_t, uint32_t>{256, 128}, {64, 256}, {256, 256}})
        for (Standard standard : {Standard::Ntsc, Standard::Pal}) {
            SCOPED_TRACE(std::to_string(w) + " in " + std::to_string(width));
            const uint32_t h = 3, height = 280;
            std::vector<uint8_t> p(size_t(w) * h * 3);
            for (uint32_t y = 0; y < h; y++)
                for (uint32_t x = 0; x < w; x++)
                    for (int k = 0; k < 3; k++)
                        p[(size_t(y) * w + x) * 3 + k] = uint8_t(x * 255 / (w - 1));
            const ScopeScale scale; // -20 to 120 IRE
            const ScopeCounts c =
                waveform_counts(view(w, h, p), {}, standard, scale, width, height);
            int64_t last_row = height;
            for (uint32_t col = 0; col < width; col++) {
                SCOPED_TRACE(col);
                std::vector<uint32_t> rows;
                for (uint32_t row = 0; row < height; row++)
                    if (c.all[size_t(row) * width + col] > 0)
                        rows.push_back(row);
                ASSERT_FALSE(rows.empty());
                // Each plot column covers at most two image columns' levels, a row or two apart.
                EXPECT_LE(rows.back() - rows.front(), 2u);
                EXPECT_LE(int64_t(rows.front()), last_row);
                last_row = rows.front();
                // On the line from (0, setup) to (width, 100 IRE).
                const double at = (col + 0.5) / width, setup = setup_ire(standard);
                const double ire = setup + (100 - setup) * at;
                const double want = (scale.top - ire) / (scale.top - scale.bottom) * height;
                EXPECT_NEAR(rows.front(), want, 3.0);
                // A grey has no chroma: its peak is its luma.
                EXPECT_GT(c.peaks[size_t(rows.front()) * width + col] +
                              c.peaks[size_t(rows.back()) * width + col],
                          0u);
            }
        }
}

TEST(Scopes, ThePicturesDecodeWithTheLimitsDrawnAtScale) {
    const uint32_t w = 40, h = 30;
    const std::vector<uint8_t> p = flat(w, h, 200, 60, 120);
    for (const IreLimits limits : {IreLimits{}, IreLimits{150, 120}}) {
        SCOPED_TRACE(limits.chroma);
        const ReportScopes s = report_scopes(view(w, h, p), {}, Standard::Ntsc, limits, 100);
        const Raster v = decoded(s.vectorscope.png, "vectorscope.png");
        const Raster wf = decoded(s.waveform.png, "waveform.png");
        ASSERT_EQ(v.width, VECTORSCOPE_SIDE);
        ASSERT_EQ(v.height, VECTORSCOPE_SIDE);
        ASSERT_EQ(wf.width, WAVEFORM_MIN_WIDTH); // a narrow picture's waveform is still readable
        ASSERT_EQ(wf.height, WAVEFORM_HEIGHT);
        // The circle's perimeter at its radius, and the composite line across the waveform.
        const ScopeScale scale = scope_scale(limits);
        const double radius = limits.chroma / scale.edge * VECTORSCOPE_SIDE / 2;
        EXPECT_NEAR(double(pixels_of(v, SCOPE_LIMIT_COLOUR)), 2 * 3.14159 * radius, radius);
        EXPECT_EQ(pixels_of(wf, SCOPE_LIMIT_COLOUR), wf.width);
        // Its caption says how the circle is scaled.
        EXPECT_NE(s.vectorscope.caption.find(std::to_string(int(limits.chroma)) + " IRE"),
                  std::string::npos)
            << s.vectorscope.caption;
        EXPECT_GE(scale.edge, limits.chroma);
        EXPECT_GE(scale.top, limits.composite);
    }
}

TEST(Scopes, WithNothingCountedAScopeIsItsGraticuleAlone) {
    // What a browser test tells from a scope that shows pixels: at most 8 colours.
    const ReportScopes s = report_scopes(RasterView(), {}, Standard::Ntsc, IreLimits{}, 320);
    for (const auto &[name, p] :
         {std::pair{"vectorscope", &s.vectorscope}, {"waveform", &s.waveform}}) {
        SCOPED_TRACE(name);
        const Raster r = decoded(p->png, std::string(name) + "-empty.png");
        std::set<uint32_t> colours;
        for (size_t i = 0; i + 3 <= r.pixels.size(); i += r.channels)
            colours.insert(uint32_t(r.pixels[i]) << 16 | uint32_t(r.pixels[i + 1]) << 8 |
                           r.pixels[i + 2]);
        EXPECT_LE(colours.size(), 8u);
        EXPECT_GE(colours.size(), 3u);
    }
}

} // namespace
