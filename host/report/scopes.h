// The two scopes an operator reads first, as a report shows them beside a picture: a
// vectorscope (the chroma of every pixel in the U/V plane, with the chroma limit as a circle)
// and a waveform of the luma (each column's levels in IRE, with the composite limit, white,
// setup and black as lines). Both are 2D histograms, their brightness the log of the count, made
// where the image is so that only two small PNGs are kept.
//
// They are a display, not the test: the levels come from a plain BT.601 conversion of the pixel
// values, with the standard's setup, and the pixels that the check found unsafe are drawn in the
// overlay colour, so that where the two disagree the check's verdict is what shows.
#ifndef VESK_HOST_REPORT_SCOPES_H
#define VESK_HOST_REPORT_SCOPES_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/image/image_files.h"
#include "host/steps/config.h"

namespace vesk::host {

// A pixel's levels for display, in IRE: its luma with the standard's setup, and its chroma's U
// (along B - Y) and V (along R - Y), whose length is the chroma amplitude.
struct DisplayLevels {
    double luma = 0, u = 0, v = 0;
};
// r, g, b from 0 to 1.
DisplayLevels display_levels(double r, double g, double b, Standard standard);
double setup_ire(Standard standard); // black's level: 7.5 for NTSC, 0 for PAL

// The plots' extents: the vectorscope's edge is `edge` IRE of chroma from its centre, the
// waveform's levels run from `bottom` to `top`. Both take in the limits, however high.
struct ScopeScale {
    double edge = 70, bottom = -20, top = 120;
};
ScopeScale scope_scale(const IreLimits &limits);

// Counts of pixels in each cell of a plot, row 0 at the top: all of them, those the marks call
// unsafe, and for the waveform the composite peaks (luma plus chroma amplitude).
struct ScopeCounts {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> all, unsafe, peaks;
};
// image: RGB or RGBA; marks: RGBA of its size, non-zero where unsafe, or empty for none.
ScopeCounts vectorscope_counts(const RasterView &image, const RasterView &marks, Standard standard,
                               const ScopeScale &scale, uint32_t side);
// Each image column falls in the plot's column at its place across (several when the image is
// narrower than the plot).
ScopeCounts waveform_counts(const RasterView &image, const RasterView &marks, Standard standard,
                            const ScopeScale &scale, uint32_t width, uint32_t height);

// A label over a scope, at x, y percent of its width and height from its top left.
struct ScopeLabel {
    std::string text, kind; // kind: "limit", "target", "axis" or "level"
    double x = 0, y = 0;
};
struct ScopePicture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> png; // empty when it could not be encoded
    std::vector<ScopeLabel> labels;
    std::string caption;
};
struct ReportScopes {
    ScopePicture vectorscope, waveform;
};

constexpr uint32_t VECTORSCOPE_SIDE = 256;
constexpr uint32_t WAVEFORM_HEIGHT = 280;    // 2 rows an IRE over the usual 140
constexpr uint32_t WAVEFORM_MIN_WIDTH = 256; // however narrow the picture beside it
// The limit circle's colour, which no other part of the page uses.
constexpr uint8_t SCOPE_LIMIT_COLOUR[3] = {255, 170, 0};

// Both scopes of an image whose picture is `picture_width` wide; the waveform takes that width,
// at least WAVEFORM_MIN_WIDTH.
ReportScopes report_scopes(const RasterView &image, const RasterView &marks, Standard standard,
                           const IreLimits &limits, uint32_t picture_width);

} // namespace vesk::host

#endif
