// The thumbnails an OpenRaster file stores and a report shows: the image reduced by
// alpha-weighted averaging.
#include "host/image/image_files.h"

#include <algorithm>

namespace vesk::host {

// Shrinks by box averaging so that the longer side becomes max_side; an image that already fits is
// never enlarged.
Raster make_thumbnail(const RasterView &image, uint32_t max_side) {
    const uint64_t w = image.width, h = image.height, ch = image.channels;
    // Past this test the longer side exceeds max_side, so it is at least 1 and the divisions by it
    // below are defined. The size check keeps the loops inside the pixel buffer.
    if (max_side == 0 || (w <= max_side && h <= max_side) || (ch != 3 && ch != 4) ||
        image.size != w * h * ch) {
        Raster same{image.width, image.height, image.channels, {}};
        if (image.pixels != nullptr)
            same.pixels.assign(image.pixels, image.pixels + image.size);
        return same;
    }
    Raster out;
    out.channels = image.channels;
    if (w >= h) {
        out.width = max_side;
        // Rounded to nearest: 4000 x 3000 at 256 gives (768000 + 2000) / 4000 = 192. A very long
        // strip would round to 0, hence the floor of 1.
        out.height = static_cast<uint32_t>(std::max<uint64_t>(1, (h * max_side + w / 2) / w));
    } else {
        out.height = max_side;
        out.width = static_cast<uint32_t>(std::max<uint64_t>(1, (w * max_side + h / 2) / h));
    }
    const uint64_t tw = out.width, th = out.height;
    out.pixels.resize(tw * th * ch);

    // Each source pixel falls in exactly one thumbnail pixel; colours are weighted by alpha.
    std::vector<uint32_t> column(w);
    for (uint64_t x = 0; x < w; x++)
        column[x] = static_cast<uint32_t>(x * tw / w);
    std::vector<uint64_t> sum(tw * 4);
    std::vector<uint64_t> count(tw);
    uint64_t y = 0;
    for (uint64_t ty = 0; ty < th; ty++) {
        std::fill(sum.begin(), sum.end(), 0);
        std::fill(count.begin(), count.end(), 0);
        // y carries on from one thumbnail row to the next: y * th / h never decreases and th <= h,
        // so the source is read once, top to bottom.
        for (; y < h && y * th / h == ty; y++) {
            const uint8_t *p = image.pixels + y * w * ch;
            for (uint64_t x = 0; x < w; x++, p += ch) {
                uint64_t *s = &sum[column[x] * 4];
                // With RGB each pixel weighs 1, so s[3] is the pixel count and the division below
                // is a plain mean.
                const uint64_t a = ch == 4 ? p[3] : 1;
                s[0] += p[0] * a;
                s[1] += p[1] * a;
                s[2] += p[2] * a;
                s[3] += a;
                count[column[x]]++;
            }
        }
        uint8_t *o = out.pixels.data() + ty * tw * ch;
        for (uint64_t tx = 0; tx < tw; tx++, o += ch) {
            const uint64_t *s = &sum[tx * 4];
            const uint64_t weight = s[3], n = count[tx];
            // A red of 200 at alpha 255 averaged with a fully transparent pixel stays 200 (51127 /
            // 255), while alpha becomes (255 + 1) / 2 = 128.
            for (int c = 0; c < 3; c++)
                o[c] = weight == 0 ? 0 : static_cast<uint8_t>((s[c] + weight / 2) / weight);
            if (ch == 4)
                o[3] = n == 0 ? 0 : static_cast<uint8_t>((weight + n / 2) / n);
        }
    }
    return out;
}

Raster make_thumbnail(const Raster &image, uint32_t max_side) {
    return make_thumbnail(RasterView(&image), max_side);
}

} // namespace vesk::host
