/* The fast kernels with AVX2: the same steps as fast_kernels.cc, several pixels at a time.
 * Only the finding of candidates and the arithmetic of the approximations are vectorised; the
 * exact test of doubtful pixels and every certificate's comparison follow the portable code.
 * The vector functions are compiled for AVX2 one by one (the target attribute), and
 * best_fast_kernels() picks them only on processors that have it. */
#if defined(__x86_64__)

#include "signal/fast_kernels.h"

#include <immintrin.h>

#include "signal/fast_signal.h"
#include "signal/video_signal.h"

#define AVX2 __attribute__((target("avx2")))

/* cell_index() of 8 pixels from their channels, one per 32-bit lane: shifts by CELL_BITS where
 * it multiplies by CELL_SIDE. */
static_assert(CELL_SIDE == 1 << CELL_BITS, "a cell index is three fields of CELL_BITS bits");
AVX2 static __m256i cell_indices(__m256i r, __m256i g, __m256i b) {
    __m256i index = _mm256_slli_epi32(_mm256_srli_epi32(r, CELL_SHIFT), 2 * CELL_BITS);
    index = _mm256_or_si256(index, _mm256_slli_epi32(_mm256_srli_epi32(g, CELL_SHIFT), CELL_BITS));
    return _mm256_or_si256(index, _mm256_srli_epi32(b, CELL_SHIFT));
}

/* The channels of 8 RGB pixels (24 bytes, 32 readable), one pixel per 32-bit lane. */
AVX2 static void split_rgb(const unsigned char *s, __m256i *r, __m256i *g, __m256i *b) {
    /* Bytes 0..15 to the low half and 12..27 to the high one: 4 pixels each, at 0, 3, 6, 9. */
    __m256i v = _mm256_loadu_si256((const __m256i *)s);
    v = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6));
#define CHANNEL(c)                                                                                 \
    _mm256_setr_epi8(c, -1, -1, -1, 3 + c, -1, -1, -1, 6 + c, -1, -1, -1, 9 + c, -1, -1, -1, c,    \
                     -1, -1, -1, 3 + c, -1, -1, -1, 6 + c, -1, -1, -1, 9 + c, -1, -1, -1)
    *r = _mm256_shuffle_epi8(v, CHANNEL(0));
    *g = _mm256_shuffle_epi8(v, CHANNEL(1));
    *b = _mm256_shuffle_epi8(v, CHANNEL(2));
#undef CHANNEL
}

/* The channels of 8 RGBA pixels (32 bytes). */
AVX2 static void split_rgba(const unsigned char *s, __m256i *r, __m256i *g, __m256i *b) {
    __m256i v = _mm256_loadu_si256((const __m256i *)s);
    const __m256i byte = _mm256_set1_epi32(255);
    *r = _mm256_and_si256(v, byte);
    *g = _mm256_and_si256(_mm256_srli_epi32(v, 8), byte);
    *b = _mm256_and_si256(_mm256_srli_epi32(v, 16), byte);
}

/* The cell classes of 8 pixels, one per byte of the result. Eight scalar loads beat a gather
 * on current processors. */
AVX2 static uint64_t cell_classes(__m256i r, __m256i g, __m256i b) {
    uint32_t index[8];
    _mm256_storeu_si256((__m256i *)index, cell_indices(r, g, b));
    uint64_t classes = 0;
    for (int lane = 0; lane < 8; lane++)
        classes |= (uint64_t)cell_class[index[lane]] << (8 * lane);
    return classes;
}

/* Bit i set where byte i of classes is cls. */
AVX2 static unsigned lanes_of_class(uint64_t classes, int cls) {
    __m128i equal = _mm_cmpeq_epi8(_mm_cvtsi64_si128((long long)classes), _mm_set1_epi8((char)cls));
    return (unsigned)_mm_movemask_epi8(equal) & 0xff;
}

/* The constants of the plain test, as unsafe_of_sums needs them. */
typedef struct {
    __m256i sign, offset, chroma_limit;
} SumTest;

/* The fields of a packed sum become C1, C2 and H = composite_limit_fixed - Y, exactly, in 16
 * signed bits (the bounds of fast_signal.h): sign flips the luma field, offset removes the
 * biases. */
AVX2 static SumTest sum_test(void) {
    const int16_t bias = (int16_t)(-3 * PACKED_BIAS);
    const int16_t h_bias = (int16_t)(composite_limit_fixed + 3 * PACKED_BIAS);
    SumTest t;
    t.sign = _mm256_set1_epi64x(0x0000ffff00010001LL); /* 1, 1, -1, 0 */
    t.offset =
        _mm256_set1_epi64x((long long)((uint64_t)(uint16_t)bias | (uint64_t)(uint16_t)bias << 16 |
                                       (uint64_t)(uint16_t)h_bias << 32));
    t.chroma_limit = _mm256_set1_epi32(chroma_limit_sq_fixed);
    return t;
}

/* The plain test of 4 pixels from their packed sums: bit i set when pixel i is unsafe. One
 * multiply-add gives S = C1^2 + C2^2 and H^2 in 32 bits. */
AVX2 static unsigned unsafe_of_sums(__m256i sums, const SumTest *t) {
    __m256i fields = _mm256_add_epi16(_mm256_sign_epi16(sums, t->sign), t->offset);
    __m256i squares = _mm256_madd_epi16(fields, fields); /* S, H^2 in each 64-bit lane */
    __m256i h2 = _mm256_srli_epi64(squares, 32);
    __m256i over_chroma = _mm256_cmpgt_epi32(squares, t->chroma_limit);
    __m256i over_composite = _mm256_cmpgt_epi32(squares, h2);
    __m256i unsafe = _mm256_slli_epi64(_mm256_or_si256(over_chroma, over_composite), 32);
    return (unsigned)_mm256_movemask_pd(_mm256_castsi256_pd(unsafe));
}

/* The packed sums of the 4 pixels at s, added with scalar loads (which on current processors
 * beat a gather) and moved into a vector through registers: storing them and loading the
 * vector back would stall on store forwarding. */
AVX2 static __m256i sums4(const unsigned char *s, int bpp) {
    uint64_t sum[4];
    for (int j = 0; j < 4; j++, s += bpp)
        sum[j] = packed_sums[0][s[0]] + packed_sums[1][s[1]] + packed_sums[2][s[2]];
    return _mm256_set_epi64x((long long)sum[3], (long long)sum[2], (long long)sum[1],
                             (long long)sum[0]);
}

/* The plain test of the 8 pixels at s. */
AVX2 static unsigned unsafe_lanes(const unsigned char *s, int bpp, const SumTest *t) {
    return unsafe_of_sums(sums4(s, bpp), t) | unsafe_of_sums(sums4(s + 4 * bpp, bpp), t) << 4;
}

/* For each 8-bit set of lanes, the lane numbers in order: positions are written without a
 * branch per pixel. */
struct LaneLists {
    uint64_t list[256];
    constexpr LaneLists() : list() {
        for (unsigned mask = 0; mask < 256; mask++) {
            int n = 0;
            for (unsigned lane = 0; lane < 8; lane++)
                if (mask & (1u << lane))
                    list[mask] |= (uint64_t)lane << (8 * n++);
        }
    }
};
static constexpr LaneLists lane_lists;

/* Appends first + each lane of mask to position; writes 8 entries whatever their number. */
AVX2 static size_t emit_lanes(unsigned mask, size_t first, uint16_t *position) {
    __m128i lanes = _mm_cvtepu8_epi16(_mm_cvtsi64_si128((long long)lane_lists.list[mask]));
    lanes = _mm_add_epi16(lanes, _mm_set1_epi16((short)first));
    _mm_storeu_si128((__m128i *)position, lanes);
    return (size_t)__builtin_popcount(mask);
}

enum { TEST_ONLY_BLOCKS = 7 }; /* of 8 pixels, after one that the cells leave in doubt */

static_assert(CELL_SAFE == 0, "eight safe cells make a zero word of classes");
AVX2 static size_t find_unsafe_avx2(const unsigned char *src, size_t n, int bpp,
                                    uint16_t *position) {
    const SumTest test = sum_test();
    size_t count = 0, i = 0;
    /* 8 pixels at a time while a 32-byte load stays within the n pixels. */
    size_t vector_end = bpp == 3 ? (n >= 11 ? n - 10 : 0) : (n >= 8 ? n - 7 : 0);
    /* Where the cells leave pixels in doubt, the next ones are likely in doubt too (colours
     * that vary near a limit, at worst every pixel): there the cells are skipped for the test
     * itself, for a few blocks or until a block is safe throughout. Both give the same lanes. */
    int test_only = 0;
    for (; i < vector_end; i += 8) {
        if (test_only > 0) {
            unsigned unsafe = unsafe_lanes(src + i * (size_t)bpp, bpp, &test);
            test_only = unsafe == 0 ? 0 : test_only - 1;
            count += emit_lanes(unsafe, i, position + count);
            continue;
        }
        __m256i r, g, b;
        if (bpp == 3)
            split_rgb(src + i * 3, &r, &g, &b);
        else
            split_rgba(src + i * 4, &r, &g, &b);
        uint64_t classes = cell_classes(r, g, b);
        if (classes == 0) /* CELL_SAFE everywhere */
            continue;
        unsigned safe = lanes_of_class(classes, CELL_SAFE);
        unsigned unsafe = lanes_of_class(classes, CELL_UNSAFE);
        /* Only cells that straddle a limit need the test itself. */
        if ((safe | unsafe) != 0xff) {
            unsafe = unsafe_lanes(src + i * (size_t)bpp, bpp, &test);
            test_only = TEST_ONLY_BLOCKS;
        }
        count += emit_lanes(unsafe, i, position + count);
    }
    /* The last few pixels as the portable kernel takes them. */
    for (const unsigned char *p = src + i * (size_t)bpp; i < n; i++, p += bpp)
        if (pixel_is_unsafe(p[0], p[1], p[2]))
            position[count++] = (uint16_t)i;
    return count;
}

/* ---- corrections --------------------------------------------------------------------------- */

/* Gives the lanes past the batch's count harmless values, so that all lanes can be computed. */
static void pad_batch(CorrectionBatch *b) {
    for (int i = b->count; i < ((b->count + 3) & ~3); i++) {
        b->rgb[i] = 0;
        b->sums[i] = packed_sum(255, 0, 0);
    }
}

/* One field of four packed sums as doubles: the field's bits placed in the mantissa of 2^52
 * give 2^52 + field exactly, and one subtraction removes that and the bias. */
AVX2 static __m256d field_pd(__m256i sums, int field) {
    const __m256i magic = _mm256_set1_epi64x(0x4330000000000000LL); /* 2^52 */
    __m256i bits =
        _mm256_and_si256(_mm256_srli_epi64(sums, 16 * field), _mm256_set1_epi64x(0xffff));
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(bits, magic)),
                         _mm256_set1_pd(4503599627370496.0 + 3 * PACKED_BIAS));
}

/* One channel of four packed colours as doubles. */
AVX2 static __m256d channel_pd(__m128i rgb, int ch) {
    __m128i v = _mm_and_si128(_mm_srli_epi32(rgb, 8 * ch), _mm_set1_epi32(255));
    return _mm256_cvtepi32_pd(v);
}

AVX2 static __m128i channel_indices(__m128i rgb, int ch) {
    return _mm_and_si128(_mm_srli_epi32(rgb, 8 * ch), _mm_set1_epi32(255));
}

/* r | g << 8 | b << 16 of four pixels. */
AVX2 static __m128i pack_rgb4(const __m128i byte[3]) {
    return _mm_or_si128(byte[0],
                        _mm_or_si128(_mm_slli_epi32(byte[1], 8), _mm_slli_epi32(byte[2], 16)));
}

/* Four doubles from a table, with scalar loads (faster than a gather here). */
AVX2 static __m256d table_pd(const double *table, __m128i index) {
    int i[4];
    _mm_storeu_si128((__m128i *)i, index);
    return _mm256_setr_pd(table[i[0]], table[i[1]], table[i[2]], table[i[3]]);
}

/* The table steps of four lanes: their values and inverses, each in one vector. A step's two
 * doubles are loaded together and the pairs transposed. */
AVX2 static void pow_steps4(__m256i step, __m256d *value, __m256d *inverse) {
    long long i[4];
    _mm256_storeu_si256((__m256i *)i, step);
    const double *p0 = &pow_steps[i[0]].value, *p1 = &pow_steps[i[1]].value;
    const double *p2 = &pow_steps[i[2]].value, *p3 = &pow_steps[i[3]].value;
    __m256d a = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p0)), _mm_loadu_pd(p2), 1);
    __m256d b = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p1)), _mm_loadu_pd(p3), 1);
    *value = _mm256_unpacklo_pd(a, b);
    *inverse = _mm256_unpackhi_pd(a, b);
}

/* pow_gamma_approx for four lanes; lanes outside the table's range come back as -1. */
AVX2 static __m256d pow_gamma_approx4(__m256d x) {
    __m256i step = _mm256_srli_epi64(_mm256_castpd_si256(x), POW_INDEX_SHIFT);
    step = _mm256_sub_epi64(step, _mm256_set1_epi64x((long long)pow_first_step));
    __m256i inside = _mm256_and_si256(_mm256_cmpgt_epi64(step, _mm256_set1_epi64x(-1)),
                                      _mm256_cmpgt_epi64(_mm256_set1_epi64x(POW_ENTRIES), step));
    step = _mm256_and_si256(step, inside);
    __m256d x0 = _mm256_castsi256_pd(_mm256_slli_epi64(
        _mm256_add_epi64(step, _mm256_set1_epi64x((long long)pow_first_step)), POW_INDEX_SHIFT));
    __m256d start, inverse;
    pow_steps4(step, &start, &inverse);
    __m256d t = _mm256_mul_pd(_mm256_sub_pd(x, x0), inverse);
    __m256d series = _mm256_set1_pd(pow_series[5]);
    for (int n = 4; n >= 0; n--)
        series = _mm256_add_pd(_mm256_mul_pd(series, t), _mm256_set1_pd(pow_series[n]));
    __m256d result = _mm256_mul_pd(start, series);
    return _mm256_blendv_pd(_mm256_set1_pd(-1), result, _mm256_castsi256_pd(inside));
}

AVX2 static __m256d chroma_amplitude4(__m256i sums) {
    __m256d c1 = field_pd(sums, FIELD_C1), c2 = field_pd(sums, FIELD_C2);
    __m256d s = _mm256_add_pd(_mm256_mul_pd(c1, c1), _mm256_mul_pd(c2, c2));
    return _mm256_mul_pd(_mm256_sqrt_pd(s), _mm256_set1_pd(SIGNAL_UNIT));
}

/* channel_byte of four levels. */
AVX2 static __m128i channel_bytes4(__m256d level) {
    __m256d scaled = _mm256_add_pd(_mm256_mul_pd(level, _mm256_set1_pd(255)), _mm256_set1_pd(0.5));
    return _mm_min_epi32(_mm256_cvttpd_epi32(scaled), _mm_set1_epi32(255));
}

/* The narrowing of a 64-bit lane mask to 32-bit lanes. */
AVX2 static __m128i narrow_mask(__m256d mask) {
    __m256i m = _mm256_permutevar8x32_epi32(_mm256_castpd_si256(mask),
                                            _mm256_setr_epi32(0, 2, 4, 6, 0, 0, 0, 0));
    return _mm256_castsi256_si128(m);
}

/* Stores four certificates; returns how many are missing. */
AVX2 static int store_certified(CorrectionBatch *b, int i, __m128i agree) {
    _mm_storeu_si128((__m128i *)(b->certified + i), agree);
    int lanes = b->count - i < 4 ? b->count - i : 4;
    unsigned missing = ~(unsigned)_mm_movemask_ps(_mm_castsi128_ps(agree)) & ((1u << lanes) - 1);
    return __builtin_popcount(missing);
}

/* The steps run over the whole batch one after the other, each with short chains of
 * dependent operations, which keeps many lanes in flight. */
AVX2 static int luminance_avx2(CorrectionBatch *b) {
    pad_batch(b);
    double k[FAST_RUN];
    for (int i = 0; i < b->count; i += 4) {
        __m256i sums = _mm256_loadu_si256((const __m256i *)(b->sums + i));
        __m256d c = chroma_amplitude4(sums);
        __m256d fy = _mm256_mul_pd(field_pd(sums, FIELD_Y), _mm256_set1_pd(SIGNAL_UNIT));
        /* Both quotients from one division, a few roundings from the plain ones. */
        __m256d cf = _mm256_add_pd(c, fy);
        __m256d inverse = _mm256_div_pd(_mm256_set1_pd(1), _mm256_mul_pd(c, cf));
        __m256d by_chroma = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(chroma_limit), cf), inverse);
        __m256d by_composite =
            _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(composite_limit), c), inverse);
        _mm256_storeu_pd(k + i, _mm256_min_pd(by_chroma, by_composite));
    }
    for (int i = 0; i < b->count; i += 4)
        _mm256_storeu_pd(k + i, pow_gamma_approx4(_mm256_loadu_pd(k + i)));
    int uncertified = 0;
    for (int i = 0; i < b->count; i += 4) {
        __m256d ki = _mm256_loadu_pd(k + i);
        __m256d low = _mm256_mul_pd(ki, _mm256_set1_pd(1 - CERTIFY_MARGIN));
        __m256d high = _mm256_mul_pd(ki, _mm256_set1_pd(1 + CERTIFY_MARGIN));
        __m128i agree = narrow_mask(_mm256_cmp_pd(ki, _mm256_setzero_pd(), _CMP_GE_OQ));
        __m128i rgb = _mm_loadu_si128((const __m128i *)(b->rgb + i)), byte[3];
        for (int ch = 0; ch < 3; ch++) {
            __m256d level = _mm256_mul_pd(channel_pd(rgb, ch), _mm256_set1_pd(CHANNEL_UNIT));
            byte[ch] = channel_bytes4(_mm256_mul_pd(level, low));
            __m128i other = channel_bytes4(_mm256_mul_pd(level, high));
            agree = _mm_and_si128(agree, _mm_cmpeq_epi32(byte[ch], other));
        }
        _mm_storeu_si128((__m128i *)(b->out + i), pack_rgb4(byte));
        uncertified += store_certified(b, i, agree);
    }
    return uncertified;
}

/* A desaturated channel of four pixels before its power: the base and its uncertainty, as
 * certify_desaturated has them. */
typedef struct {
    __m256d base, spread;
} Base4;

AVX2 static Base4 desaturated_base4(__m256d d, __m256d luma, __m256d q) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    __m256d dl = _mm256_sub_pd(d, luma);
    Base4 r;
    r.base = _mm256_add_pd(luma, _mm256_mul_pd(dl, q));
    __m256d size =
        _mm256_add_pd(_mm256_mul_pd(_mm256_andnot_pd(sign, dl), q), _mm256_andnot_pd(sign, r.base));
    r.spread = _mm256_mul_pd(size, _mm256_set1_pd(BASE_MARGIN));
    return r;
}

/* The rest of certify_desaturated for four pixels, given k = the power of the base: the bytes,
 * and an all-ones lane where the byte is certain. */
AVX2 static __m128i certify_desaturated4(Base4 b, __m256d k, __m128i *byte) {
    const __m256d low_limit = _mm256_set1_pd(POW_LOW), one = _mm256_set1_pd(1);
    __m256d zero = _mm256_cmp_pd(_mm256_add_pd(b.base, b.spread), low_limit, _CMP_LT_OQ);
    __m256d above = _mm256_cmp_pd(_mm256_sub_pd(b.base, b.spread), low_limit, _CMP_GE_OQ);
    __m256d margin = _mm256_add_pd(_mm256_mul_pd(b.spread, _mm256_set1_pd(GAMMA_BOUND / POW_LOW)),
                                   _mm256_set1_pd(CERTIFY_MARGIN));
    __m128i low = channel_bytes4(_mm256_mul_pd(k, _mm256_sub_pd(one, margin)));
    __m128i high = channel_bytes4(_mm256_mul_pd(k, _mm256_add_pd(one, margin)));
    __m256d usable = _mm256_and_pd(above, _mm256_cmp_pd(k, _mm256_setzero_pd(), _CMP_GE_OQ));
    __m128i zero32 = narrow_mask(zero);
    *byte = _mm_andnot_si128(zero32, low);
    __m128i agree = _mm_and_si128(narrow_mask(usable), _mm_cmpeq_epi32(low, high));
    return _mm_or_si128(zero32, agree);
}

enum { SATURATION_PART = 256 }; /* pixels whose bases are held at once */

/* Pixels [first, end) of the batch, in the steps of luminance_avx2: the ratio q, the three
 * bases, their powers, the certificates. */
AVX2 static int saturation_part(CorrectionBatch *b, const double *m, int first, int end) {
    Base4 bases[3][SATURATION_PART / 4];
    __m256d powers[3][SATURATION_PART / 4];
    for (int i = first, j = 0; i < end; i += 4, j++) {
        __m256i sums = _mm256_loadu_si256((const __m256i *)(b->sums + i));
        __m256d c = chroma_amplitude4(sums);
        __m256d fy = _mm256_mul_pd(field_pd(sums, FIELD_Y), _mm256_set1_pd(SIGNAL_UNIT));
        __m256d limit = _mm256_min_pd(_mm256_sub_pd(_mm256_set1_pd(composite_limit), fy),
                                      _mm256_set1_pd(chroma_limit));
        __m256d q = _mm256_div_pd(limit, c);
        __m128i rgb = _mm_loadu_si128((const __m128i *)(b->rgb + i));
        __m256d d[3];
        for (int ch = 0; ch < 3; ch++)
            d[ch] = table_pd(signal_level, channel_indices(rgb, ch));
        __m256d luma = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(m[0]), d[0]),
                                     _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(m[1]), d[1]),
                                                   _mm256_mul_pd(_mm256_set1_pd(m[2]), d[2])));
        for (int ch = 0; ch < 3; ch++)
            bases[ch][j] = desaturated_base4(d[ch], luma, q);
    }
    const int groups = (end - first + 3) / 4;
    for (int ch = 0; ch < 3; ch++)
        for (int j = 0; j < groups; j++)
            powers[ch][j] = pow_gamma_approx4(bases[ch][j].base);
    int uncertified = 0;
    for (int i = first, j = 0; i < end; i += 4, j++) {
        __m128i agree = _mm_set1_epi32(-1), byte[3];
        for (int ch = 0; ch < 3; ch++)
            agree =
                _mm_and_si128(agree, certify_desaturated4(bases[ch][j], powers[ch][j], &byte[ch]));
        _mm_storeu_si128((__m128i *)(b->out + i), pack_rgb4(byte));
        uncertified += store_certified(b, i, agree);
    }
    return uncertified;
}

AVX2 static int saturation_avx2(CorrectionBatch *b, int standard) {
    const double *m = video_standards[standard].matrix[0];
    pad_batch(b);
    int uncertified = 0;
    for (int first = 0; first < b->count; first += SATURATION_PART) {
        int end = b->count - first < SATURATION_PART ? b->count : first + SATURATION_PART;
        uncertified += saturation_part(b, m, first, end);
    }
    return uncertified;
}

const FastKernels avx2_kernels = {find_unsafe_avx2, luminance_avx2, saturation_avx2};

#endif
