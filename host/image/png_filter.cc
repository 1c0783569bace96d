/*
 * Computes PNG row filters and, for each filter, the sum of magnitudes that lets a caller choose
 * among them. The three whole-row functions share one course: start writes the type bytes and
 * clears the sums, then filter_bytes or vector blocks add to both outputs and sums. The vector
 * forms give filter_bytes the first pixel and the leftover tail, so they handle whole blocks only.
 * best_filter_all picks between the two vector forms by processor, while filter_one_plain makes a
 * single filter's row on its own. Predictions read the unfiltered row and the row above, so the
 * output buffers must not overlap either.
 */
#include "host/image/png_filter.h"

#include <immintrin.h>

#include <cstdlib>

namespace vesk::host {

namespace {

// Distance from zero of a byte read as signed: 200 stands for -56 and gives 56. 128 gives 128,
// which still fits the unsigned result.
uint8_t magnitude(uint8_t v) {
    return v < 128 ? v : uint8_t(256 - v);
}

// The distances of a + b - c from a, b and c, with that estimate cancelled out of the formulas.
// For a = 10, b = 20, c = 12 they are 8, 2 and 6, so b is taken. Ties go to a, then b, then c; the
// order of the tests matters, since a PNG reader resolves ties the same way.
uint8_t paeth_predictor(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Bytes [from, to) of the row with all five filters, added to the sums: the plain code, and
// the vector forms' start (the bytes with no pixel to their left) and end.
void filter_bytes(const uint8_t *row, const uint8_t *prev, size_t from, size_t to, size_t bpp,
                  uint8_t *const out[FILTER_TYPES], uint64_t sums[FILTER_TYPES]) {
    for (size_t i = from; i < to; i++) {
        const uint8_t x = row[i], a = i >= bpp ? row[i - bpp] : 0, b = prev[i];
        const uint8_t c = i >= bpp ? prev[i - bpp] : 0;
        // Differences wrap modulo 256, which the reader's addition undoes. a + b is summed as int,
        // so Average keeps its ninth bit before the shift.
        const uint8_t f[FILTER_TYPES] = {x, uint8_t(x - a), uint8_t(x - b),
                                         uint8_t(x - ((a + b) >> 1)),
                                         uint8_t(x - paeth_predictor(a, b, c))};
        for (size_t k = 0; k < FILTER_TYPES; k++) {
            out[k][1 + i] = f[k];
            sums[k] += magnitude(f[k]);
        }
    }
}

// Must run before filter_bytes, which only adds to the sums.
void start(uint8_t *const out[FILTER_TYPES], uint64_t sums[FILTER_TYPES]) {
    for (size_t k = 0; k < FILTER_TYPES; k++) {
        out[k][0] = uint8_t(k);
        sums[k] = 0;
    }
}

// The vector forms below compute, byte by byte, what filter_bytes does:
// - Average's floor((a + b) / 2) is the rounding-up average less the low bit of a ^ b;
// - Paeth's distances in bytes: pa = |b - c| and pb = |a - c| fit, and pc = |a + b - 2c| is
//   pa + pb when b - c and a - c have the same sign, else |pa - pb|; saturated at 255, the
//   sum still compares with pa and pb as the true one does, for it is at least either;
// - a magnitude, min(v, 256 - v), is the unsigned min of v and -v, summed by psadbw.

__m128i floor_average(__m128i a, __m128i b) {
    // For 3 and 4, the rounding-up average is 4 and the low bit of 3 ^ 4 is 1, giving 3.
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

// One of the two saturating subtractions is zero in each byte, so the OR yields the other.
__m128i absolute_difference(__m128i x, __m128i y) {
    return _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));
}

// All ones where x <= y, unsigned.
__m128i at_most(__m128i x, __m128i y) {
    return _mm_cmpeq_epi8(_mm_min_epu8(x, y), x);
}

// Works bit by bit, so each mask byte must be all ones or all zeros, as the comparisons here
// produce.
__m128i select(__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

__m128i paeth(__m128i a, __m128i b, __m128i c) {
    const __m128i pa = absolute_difference(b, c), pb = absolute_difference(a, c);
    const __m128i b_up = _mm_cmpeq_epi8(_mm_max_epu8(b, c), b); // b >= c
    const __m128i a_up = _mm_cmpeq_epi8(_mm_max_epu8(a, c), a); // a >= c
    // A zero difference counts as non-negative, which does no harm: with pa or pb zero, their sum
    // and their absolute difference are equal.
    const __m128i same = _mm_cmpeq_epi8(b_up, a_up);
    const __m128i pc = select(same, _mm_adds_epu8(pa, pb), absolute_difference(pa, pb));
    const __m128i take_a = _mm_and_si128(at_most(pa, pb), at_most(pa, pc));
    return select(take_a, a, select(at_most(pb, pc), b, c));
}

// Leaves two 64-bit partial sums, one for each eight bytes and at most 8 * 128 = 1024, so adding
// them up over a row needs no overflow handling.
__m128i magnitudes(__m128i v) {
    return _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v)), _mm_setzero_si128());
}

uint64_t total(__m128i sums) {
    return uint64_t(_mm_cvtsi128_si64(sums)) +
           uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}

// Enables AVX2 for the marked functions alone, so they may run only after the processor has been
// checked.
#define AVX2 __attribute__((target("avx2")))

AVX2 __m256i floor_average(__m256i a, __m256i b) {
    return _mm256_sub_epi8(_mm256_avg_epu8(a, b),
                           _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1)));
}

AVX2 __m256i absolute_difference(__m256i x, __m256i y) {
    return _mm256_or_si256(_mm256_subs_epu8(x, y), _mm256_subs_epu8(y, x));
}

AVX2 __m256i at_most(__m256i x, __m256i y) {
    return _mm256_cmpeq_epi8(_mm256_min_epu8(x, y), x);
}

AVX2 __m256i paeth(__m256i a, __m256i b, __m256i c) {
    const __m256i pa = absolute_difference(b, c), pb = absolute_difference(a, c);
    const __m256i b_up = _mm256_cmpeq_epi8(_mm256_max_epu8(b, c), b);
    const __m256i a_up = _mm256_cmpeq_epi8(_mm256_max_epu8(a, c), a);
    const __m256i same = _mm256_cmpeq_epi8(b_up, a_up);
    // blendv takes its second operand where the mask is set, the reverse of select's order.
    const __m256i pc =
        _mm256_blendv_epi8(absolute_difference(pa, pb), _mm256_adds_epu8(pa, pb), same);
    const __m256i take_a = _mm256_and_si256(at_most(pa, pb), at_most(pa, pc));
    return _mm256_blendv_epi8(_mm256_blendv_epi8(c, b, at_most(pb, pc)), a, take_a);
}

AVX2 __m256i magnitudes(__m256i v) {
    return _mm256_sad_epu8(_mm256_min_epu8(v, _mm256_sub_epi8(_mm256_setzero_si256(), v)),
                           _mm256_setzero_si256());
}

AVX2 uint64_t total(__m256i sums) {
    return total(_mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1)));
}

} // namespace

void filter_all_plain(const uint8_t *row, const uint8_t *prev, size_t n, size_t bpp,
                      uint8_t *const out[FILTER_TYPES], uint64_t sums[FILTER_TYPES]) {
    start(out, sums);
    filter_bytes(row, prev, 0, n, bpp, out, sums);
}

void filter_all_sse2(const uint8_t *row, const uint8_t *prev, size_t n, size_t bpp,
                     uint8_t *const out[FILTER_TYPES], uint64_t sums[FILTER_TYPES]) {
    start(out, sums);
    // The first pixel has no left neighbour, and a vector load at i - bpp would start before the
    // row. A row shorter than bpp is finished here entirely.
    const size_t head = bpp < n ? bpp : n;
    filter_bytes(row, prev, 0, head, bpp, out, sums);
    __m128i s[FILTER_TYPES];
    for (__m128i &v : s)
        v = _mm_setzero_si128();
    size_t i = head;
    // With n = 100 and bpp = 3, blocks start at 3 and six of them reach 99, leaving one byte for
    // the tail call. Left neighbours come from the unfiltered row, so bytes in a block do not
    // depend on one another.
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + i));
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + i - bpp));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(prev + i));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(prev + i - bpp));
        const __m128i f[FILTER_TYPES] = {x, _mm_sub_epi8(x, a), _mm_sub_epi8(x, b),
                                         _mm_sub_epi8(x, floor_average(a, b)),
                                         _mm_sub_epi8(x, paeth(a, b, c))};
        for (size_t k = 0; k < FILTER_TYPES; k++) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out[k] + 1 + i), f[k]);
            s[k] = _mm_add_epi64(s[k], magnitudes(f[k]));
        }
    }
    // Added to, not assigned, because sums already holds the head's share.
    for (size_t k = 0; k < FILTER_TYPES; k++)
        sums[k] += total(s[k]);
    filter_bytes(row, prev, i, n, bpp, out, sums);
}

AVX2 void filter_all_avx2(const uint8_t *row, const uint8_t *prev, size_t n, size_t bpp,
                          uint8_t *const out[FILTER_TYPES], uint64_t sums[FILTER_TYPES]) {
    start(out, sums);
    const size_t head = bpp < n ? bpp : n;
    filter_bytes(row, prev, 0, head, bpp, out, sums);
    __m256i s[FILTER_TYPES];
    for (__m256i &v : s)
        v = _mm256_setzero_si256();
    size_t i = head;
    // The loads are unaligned because blocks start at bpp, not at a vector boundary.
    for (; i + 32 <= n; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + i));
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + i - bpp));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(prev + i));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(prev + i - bpp));
        const __m256i f[FILTER_TYPES] = {x, _mm256_sub_epi8(x, a), _mm256_sub_epi8(x, b),
                                         _mm256_sub_epi8(x, floor_average(a, b)),
                                         _mm256_sub_epi8(x, paeth(a, b, c))};
        for (size_t k = 0; k < FILTER_TYPES; k++) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out[k] + 1 + i), f[k]);
            s[k] = _mm256_add_epi64(s[k], magnitudes(f[k]));
        }
    }
    for (size_t k = 0; k < FILTER_TYPES; k++)
        sums[k] += total(s[k]);
    filter_bytes(row, prev, i, n, bpp, out, sums);
}

bool avx2_available() {
    return __builtin_cpu_supports("avx2");
}

FilterAllRow best_filter_all() {
    // Initialised once, on the first call, and safely so when several threads make that call
    // together.
    static const FilterAllRow best = avx2_available() ? filter_all_avx2 : filter_all_sse2;
    return best;
}

uint64_t filter_one_plain(unsigned type, const uint8_t *row, const uint8_t *prev, size_t n,
                          size_t bpp, uint8_t *out) {
    out[0] = uint8_t(type);
    uint64_t sum = 0;
    uint8_t *o = out + 1;
    for (size_t i = 0; i < n; i++) {
        const uint8_t x = row[i], a = i >= bpp ? row[i - bpp] : 0, b = prev[i];
        const uint8_t c = i >= bpp ? prev[i - bpp] : 0;
        // The last arm takes every type above 3, so the caller must keep type within 0 to 4 for
        // the type byte to match the filter used.
        const uint8_t p = type == 0   ? 0
                          : type == 1 ? a
                          : type == 2 ? b
                          : type == 3 ? uint8_t((a + b) >> 1)
                                      : paeth_predictor(a, b, c);
        o[i] = uint8_t(x - p);
        sum += magnitude(o[i]);
    }
    return sum;
}

} // namespace vesk::host
