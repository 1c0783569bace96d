#include "host/image/png_unfilter.h"

#include <cstdlib>
#include <cstring>
#include <emmintrin.h>

namespace vesk::host {

namespace {

enum : uint8_t { NONE, SUB, UP, AVERAGE, PAETH };

uint8_t paeth_predictor(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Sub, Average and Paeth depend on the pixel to the left: a pixel at a time, its 3 or 4 bytes
// side by side in the low 16-bit lanes of an SSE2 register.
__m128i widen(uint32_t bytes) {
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(bytes)), _mm_setzero_si128());
}

uint32_t narrow(__m128i v) {
    return uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(v, v)));
}

template <unsigned N> __m128i load_pixel(const uint8_t *p) {
    uint32_t v = 0;
    std::memcpy(&v, p, N);
    return widen(v);
}

template <unsigned N> void store_pixel(uint8_t *p, __m128i v) {
    const uint32_t bytes = narrow(v);
    std::memcpy(p, &bytes, N);
}

__m128i abs_epi16(__m128i v) {
    return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

template <uint8_t FILTER> __m128i predict(__m128i a, __m128i b, __m128i c) {
    if constexpr (FILTER == SUB) {
        return a;
    } else if constexpr (FILTER == AVERAGE) {
        return _mm_srli_epi16(_mm_add_epi16(a, b), 1);
    } else {
        const __m128i p = _mm_sub_epi16(b, c); // apart from a, off the chain through it
        const __m128i pa = abs_epi16(p);
        const __m128i a_c = _mm_sub_epi16(a, c);
        const __m128i pb = abs_epi16(a_c);
        const __m128i pc = abs_epi16(_mm_add_epi16(a_c, p));
        // a where pa <= pb and pa <= pc, else b where pb <= pc, else c.
        const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
        const __m128i not_b = _mm_cmpgt_epi16(pb, pc);
        const __m128i b_or_c = _mm_or_si128(_mm_andnot_si128(not_b, b), _mm_and_si128(not_b, c));
        return _mm_or_si128(_mm_andnot_si128(not_a, a), _mm_and_si128(not_a, b_or_c));
    }
}

// Whole 4-byte loads and stores while 4 bytes remain: a 3-byte pixel's store spills one byte
// into the next pixel's place, which that pixel's own store then fills.
template <unsigned BPP, uint8_t FILTER>
void unfilter_pixels(uint8_t *out, const uint8_t *in, const uint8_t *up, size_t bytes) {
    const __m128i mask = _mm_set1_epi16(0xFF);
    __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 4 <= bytes; i += BPP) {
        const __m128i b = load_pixel<4>(up + i);
        a = _mm_and_si128(_mm_add_epi16(load_pixel<4>(in + i), predict<FILTER>(a, b, c)), mask);
        store_pixel<4>(out + i, a);
        c = b;
    }
    if (i < bytes) {
        const __m128i b = load_pixel<BPP>(up + i);
        a = _mm_and_si128(_mm_add_epi16(load_pixel<BPP>(in + i), predict<FILTER>(a, b, c)), mask);
        store_pixel<BPP>(out + i, a);
    }
}

template <unsigned BPP>
void unfilter_pixels(uint8_t filter, uint8_t *out, const uint8_t *in, const uint8_t *up,
                     size_t bytes) {
    if (filter == SUB)
        unfilter_pixels<BPP, SUB>(out, in, up, bytes);
    else if (filter == AVERAGE)
        unfilter_pixels<BPP, AVERAGE>(out, in, up, bytes);
    else
        unfilter_pixels<BPP, PAETH>(out, in, up, bytes);
}

} // namespace

bool png_unfilter_row_plain(uint8_t filter, uint8_t *out, const uint8_t *in,
                            const uint8_t *previous, size_t bytes, unsigned bpp) {
    if (filter > PAETH)
        return false;
    for (size_t i = 0; i < bytes; i++) {
        const int a = i >= bpp ? out[i - bpp] : 0;
        const int b = previous != nullptr ? previous[i] : 0;
        const int c = i >= bpp && previous != nullptr ? previous[i - bpp] : 0;
        int predicted = 0;
        switch (filter) {
        case SUB: predicted = a; break;
        case UP: predicted = b; break;
        case AVERAGE: predicted = (a + b) / 2; break;
        case PAETH: predicted = paeth_predictor(a, b, c); break;
        default: break;
        }
        out[i] = uint8_t(in[i] + predicted);
    }
    return true;
}

bool png_unfilter_row(uint8_t filter, uint8_t *out, const uint8_t *in, const uint8_t *previous,
                      size_t bytes, unsigned bpp) {
    if (filter > PAETH)
        return false;
    if (filter == NONE || (filter == UP && previous == nullptr)) {
        std::memcpy(out, in, bytes);
        return true;
    }
    if (filter == UP) {
        for (size_t i = 0; i < bytes; i++)
            out[i] = uint8_t(in[i] + previous[i]);
        return true;
    }
    // Whole pixels only, and a row above to read (the first row is left to the plain loop).
    if ((bpp == 3 || bpp == 4) && bytes % bpp == 0 && previous != nullptr) {
        if (bpp == 3)
            unfilter_pixels<3>(filter, out, in, previous, bytes);
        else
            unfilter_pixels<4>(filter, out, in, previous, bytes);
        return true;
    }
    return png_unfilter_row_plain(filter, out, in, previous, bytes, bpp);
}

} // namespace vesk::host
