// PNG row filters undone (None, Sub, Up, Average, Paeth), for the loader's fast path.
//
// `in` holds one row of `bytes` filtered bytes (without its filter-type byte); `out` receives
// the row's samples and must not overlap `in`. `previous` is the row above as samples, or null
// for the first row, whose row above is zeros. `bpp` is the bytes per complete pixel (1 to 8).
// false when the filter type is none of the five, `out` then left as it was.
#ifndef VESK_HOST_PNG_UNFILTER_H
#define VESK_HOST_PNG_UNFILTER_H

#include <cstddef>
#include <cstdint>

namespace vesk::host {

bool png_unfilter_row(uint8_t filter, uint8_t *out, const uint8_t *in, const uint8_t *previous,
                      size_t bytes, unsigned bpp);

// The plain byte-by-byte statement of the filters, the reference for png_unfilter_row.
bool png_unfilter_row_plain(uint8_t filter, uint8_t *out, const uint8_t *in,
                            const uint8_t *previous, size_t bytes, unsigned bpp);

} // namespace vesk::host

#endif
