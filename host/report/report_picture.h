// A report's picture of one image, made where the image is so that only the picture is kept.
#ifndef VESK_HOST_REPORT_PICTURE_H
#define VESK_HOST_REPORT_PICTURE_H

#include <cstdint>
#include <optional>
#include <vector>

#include "host/image/image_files.h"
#include "host/report/scopes.h"

namespace vesk::host {

// A thumbnail that fits a box, as a PNG: the picture in grey and, in magenta, every thumbnail pixel
// that stands for at least one unsafe pixel. Unsafe colours are saturated ones, magenta among them,
// so no overlay colour could be told from a coloured picture; over grey the overlay is the only
// colour there is, and one unsafe pixel of a large image still shows.
// A place of the image worth pointing at, in its pixels: a region of unsafe pixels, boxed on the
// page, or one too small to see on the thumbnail (a lone unsafe pixel), ringed and named by where
// it is.
struct UnsafePlace {
    uint32_t x = 0, y = 0, width = 0, height = 0; // the bounds of its unsafe pixels
    uint64_t unsafe = 0;
    bool ring = false;
};

struct ReportPicture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> png;                   // empty when it could not be encoded
    uint32_t image_width = 0, image_height = 0; // what the places' pixels count in
    std::vector<UnsafePlace> places = {};       // the largest first
    std::optional<ReportScopes> scopes = {};    // of the image, beside its picture on the page
};
constexpr uint8_t REPORT_OVERLAY[3] = {255, 0, 255};

// The most a picture may take on the page, shown pixel for pixel: a card among many, or the one
// picture of a single image.
struct PictureBox {
    uint32_t width, height;
};
constexpr PictureBox REPORT_CARD_BOX = {320, 240};
constexpr PictureBox REPORT_IMAGE_BOX = {960, 720};

// The picture points at this many of the largest places.
constexpr size_t REPORT_PLACES = 4;
// A place smaller than this on the thumbnail, both ways, is ringed rather than boxed.
constexpr uint32_t REPORT_RING_BELOW = 4;

// The `most` largest places of a marking layer's pixels (as report_picture takes them): each the
// unsafe pixels of cells of a cell x cell grid that touch, sides or corners, so that the cost is
// one look at each pixel and a walk over the coarse grid. Largest first by unsafe pixels, then
// the topmost, then the leftmost; none of a layer of another size than its view says.
std::vector<UnsafePlace> unsafe_places(const RasterView &marks, uint32_t cell, size_t most);

// image: RGB or RGBA; marks: a marking layer's pixels (RGBA, non-zero where unsafe) of the same
// size. An image that fits the box keeps its size. Its places are the largest ones.
ReportPicture report_picture(const RasterView &image, const RasterView &marks,
                             PictureBox box = REPORT_CARD_BOX);

} // namespace vesk::host

#endif
