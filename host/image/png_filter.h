// The row filters of PNG's filter method 0 as the writer applies them, and the sums of
// magnitudes that the per-row choice among them compares. The plain code is the reference;
// the SSE2 and AVX2 forms make the same bytes and the same sums, many bytes at a time.
#ifndef VESK_HOST_PNG_FILTER_H
#define VESK_HOST_PNG_FILTER_H

#include <cstddef>
#include <cstdint>

namespace vesk::host {

// The filters in the order of their type bytes, 0 to 4.
constexpr size_t FILTER_TYPES = 5;

// Filters `row` (n bytes, bpp bytes a pixel) against `prev`, the row above (zeros above the
// first), with each of the five filters: out[k][0] takes the type k and out[k][1..n] the
// filtered bytes; sums[k] the sum of those bytes' magnitudes, read as signed.
using FilterAllRow = void (*)(const uint8_t *row, const uint8_t *prev, size_t n, size_t bpp,
                              uint8_t *const out[FILTER_TYPES], uint64_t sums[FILTER_TYPES]);

void filter_all_plain(const uint8_t *row, const uint8_t *prev, size_t n, size_t bpp,
                      uint8_t *const out[FILTER_TYPES], uint64_t sums[FILTER_TYPES]);
void filter_all_sse2(const uint8_t *row, const uint8_t *prev, size_t n, size_t bpp,
                     uint8_t *const out[FILTER_TYPES], uint64_t sums[FILTER_TYPES]);
// Only on processors with AVX2 (avx2_available()).
void filter_all_avx2(const uint8_t *row, const uint8_t *prev, size_t n, size_t bpp,
                     uint8_t *const out[FILTER_TYPES], uint64_t sums[FILTER_TYPES]);
bool avx2_available();

// The fastest of the above this processor runs.
FilterAllRow best_filter_all();

// One filter, type 0 to 4, in the plain code: out[0] the type, out[1..n] the bytes; returns
// the sum of magnitudes.
uint64_t filter_one_plain(unsigned type, const uint8_t *row, const uint8_t *prev, size_t n,
                          size_t bpp, uint8_t *out);

} // namespace vesk::host

#endif
