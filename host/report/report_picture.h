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
struct ReportPicture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> png;           // empty when it could not be encoded
    std::optional<ReportScopes> scopes; // of the image, beside its picture on the page
};
constexpr uint8_t REPORT_OVERLAY[3] = {255, 0, 255};

// The most a picture may take on the page, shown pixel for pixel: a card among many, or the one
// picture of a single image.
struct PictureBox {
    uint32_t width, height;
};
constexpr PictureBox REPORT_CARD_BOX = {320, 240};
constexpr PictureBox REPORT_IMAGE_BOX = {960, 720};

// image: RGB or RGBA; marks: a marking layer's pixels (RGBA, non-zero where unsafe) of the same
// size. An image that fits the box keeps its size.
ReportPicture report_picture(const RasterView &image, const RasterView &marks,
                             PictureBox box = REPORT_CARD_BOX);

} // namespace vesk::host

#endif
