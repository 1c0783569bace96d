// A report's picture of one image: its thumbnail in grey, with the unsafe pixels in the overlay
// colour, encoded as a PNG.
#include <algorithm>
#include <string>
#include <vector>

#include "host/image/png_save.h"
#include "host/report/report_picture.h"

namespace vesk::host {

namespace {

// Which thumbnail pixels stand for at least one marked pixel: a maximum, not an average, so
// that a lone unsafe pixel survives any reduction.
std::vector<uint8_t> marked_cells(const RasterView &marks, uint32_t tw, uint32_t th) {
    const uint64_t w = marks.width, h = marks.height;
    std::vector<uint8_t> cells(size_t(tw) * th, 0);
    if (marks.channels != 4 || marks.pixels == nullptr || marks.size != w * h * 4)
        return cells;
    std::vector<uint32_t> column(w);
    for (uint64_t x = 0; x < w; x++)
        column[x] = uint32_t(x * tw / w);
    for (uint64_t y = 0; y < h; y++) {
        uint8_t *row = cells.data() + (y * th / h) * tw;
        const uint8_t *p = marks.pixels + y * w * 4;
        for (uint64_t x = 0; x < w; x++, p += 4)
            row[column[x]] |= (p[0] | p[1] | p[2] | p[3]) != 0;
    }
    return cells;
}

// The longest side of a w x h picture scaled to fit the box.
uint32_t side_in(PictureBox box, uint64_t w, uint64_t h) {
    if (w == 0 || h == 0 || w * box.height >= h * box.width)
        return box.width;
    return uint32_t(std::max<uint64_t>(1, box.height * std::max(w, h) / h));
}

} // namespace

ReportPicture report_picture(const RasterView &image, const RasterView &marks, PictureBox box) {
    const Raster thumb = make_thumbnail(image, side_in(box, image.width, image.height));
    ReportPicture picture;
    const uint32_t ch = thumb.channels;
    if ((ch != 3 && ch != 4) || thumb.pixels.size() != size_t(thumb.width) * thumb.height * ch ||
        marks.width != image.width || marks.height != image.height)
        return picture;
    const std::vector<uint8_t> cells = marked_cells(marks, thumb.width, thumb.height);
    Raster shown{thumb.width, thumb.height, 3, std::vector<uint8_t>(cells.size() * 3)};
    for (size_t i = 0; i < cells.size(); i++) {
        const uint8_t *p = thumb.pixels.data() + i * ch;
        uint8_t *o = shown.pixels.data() + i * 3;
        if (cells[i]) {
            o[0] = REPORT_OVERLAY[0];
            o[1] = REPORT_OVERLAY[1];
            o[2] = REPORT_OVERLAY[2];
            continue;
        }
        const uint8_t grey = uint8_t((299u * p[0] + 587u * p[1] + 114u * p[2] + 500u) / 1000u);
        o[0] = o[1] = o[2] = grey;
    }
    SaveOptions opt;
    opt.threads = 1; // a job's thread already has a core of its own
    std::string reason;
    if (!encode_png_in_memory(RasterView(&shown), opt, picture.png, reason))
        picture.png.clear();
    picture.width = shown.width;
    picture.height = shown.height;
    return picture;
}

} // namespace vesk::host
