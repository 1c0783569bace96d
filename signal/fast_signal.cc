/* The tables of the fast pixel loop, built from signal_tab and the standard's gamma. */
#include "signal/fast_signal.h"

#include <math.h>
#include <string.h>

#include "signal/video_signal.h"

uint8_t cell_class[CELL_SIDE * CELL_SIDE * CELL_SIDE];
uint64_t packed_sums[3][256];
double signal_level[256];
PowStep pow_steps[POW_ENTRIES];
double pow_series[6];
uint64_t pow_first_step;

typedef struct {
    int64_t low, high;
} Range;

/* The range of each table entry over the channel values of each cell side:
 * [component][channel][cell coordinate]. Taken from the entries themselves, so that the
 * bounds below hold whatever the shape of the tables. */
static Range entry_range[3][3][CELL_SIDE];

static void build_entry_ranges(void) {
    for (int c = 0; c < 3; c++)
        for (int k = 0; k < 3; k++)
            for (int j = 0; j < CELL_SIDE; j++) {
                Range r = {INT64_MAX, INT64_MIN};
                for (int v = j << CELL_SHIFT; v < (j + 1) << CELL_SHIFT; v++) {
                    int64_t e = signal_tab[c][k][v];
                    r.low = e < r.low ? e : r.low;
                    r.high = e > r.high ? e : r.high;
                }
                entry_range[c][k][j] = r;
            }
}

static Range sum_range(int c, const int cell[3]) {
    Range s = {0, 0};
    for (int k = 0; k < 3; k++) {
        s.low += entry_range[c][k][cell[k]].low;
        s.high += entry_range[c][k][cell[k]].high;
    }
    return s;
}

static int64_t largest_square(Range r) {
    int64_t a = r.low * r.low, b = r.high * r.high;
    return a > b ? a : b;
}

static int64_t smallest_square(Range r) {
    if (r.low <= 0 && r.high >= 0)
        return 0;
    int64_t a = r.low * r.low, b = r.high * r.high;
    return a < b ? a : b;
}

/* Safe when even the largest chroma and luma in the cell pass both tests; unsafe when even the
 * smallest chroma fails one of them (the composite test with the luma that favours passing). */
static uint8_t classify_cell(const int cell[3]) {
    Range y = sum_range(0, cell), c1 = sum_range(1, cell), c2 = sum_range(2, cell);
    int64_t s_max = largest_square(c1) + largest_square(c2);
    int64_t s_min = smallest_square(c1) + smallest_square(c2);
    int64_t h_min = composite_limit_fixed - y.high, h_max = composite_limit_fixed - y.low;
    if (s_max <= chroma_limit_sq_fixed && h_min > 0 && s_max <= h_min * h_min)
        return CELL_SAFE;
    if (s_min > chroma_limit_sq_fixed || (h_max > 0 && s_min > h_max * h_max))
        return CELL_UNSAFE;
    return CELL_MIXED;
}

static void build_cell_classes(void) {
    build_entry_ranges();
    int cell[3];
    for (cell[0] = 0; cell[0] < CELL_SIDE; cell[0]++)
        for (cell[1] = 0; cell[1] < CELL_SIDE; cell[1]++)
            for (cell[2] = 0; cell[2] < CELL_SIDE; cell[2]++)
                cell_class[cell_index(cell[0] << CELL_SHIFT, cell[1] << CELL_SHIFT,
                                      cell[2] << CELL_SHIFT)] = classify_cell(cell);
}

static void build_packed_sums(void) {
    static const int fields[3] = {1, 2, 0}; /* first chroma, second chroma, luma */
    for (int k = 0; k < 3; k++)
        for (int v = 0; v < 256; v++) {
            uint64_t word = 0;
            for (int f = 0; f < 3; f++)
                word |= (uint64_t)(uint16_t)(signal_tab[fields[f]][k][v] + PACKED_BIAS) << (16 * f);
            packed_sums[k][v] = word;
        }
}

static void build_pow_table(double gamma) {
    pow_first_step = double_bits(POW_LOW) >> POW_INDEX_SHIFT;
    for (int i = 0; i < POW_ENTRIES; i++) {
        double x0 = bits_double((pow_first_step + (uint64_t)i) << POW_INDEX_SHIFT);
        pow_steps[i].value = pow(x0, gamma);
        pow_steps[i].inverse = 1 / x0;
    }
    double c = 1;
    for (int n = 0; n < 6; n++) {
        pow_series[n] = c;
        c = c * (gamma - n) / (n + 1);
    }
}

/* What the tables were last built from. A kept process serves run after run, mostly of one
 * standard and limits, and building the tables costs a tenth of a 1080p pass: they are built
 * again only when one of their inputs differs. */
static struct {
    int built;
    int standard;
    int32_t composite_limit_fixed, chroma_limit_sq_fixed;
    int32_t signal_tab[3][3][256];
} built_from;

static int built_from_same(int standard) {
    return built_from.built && built_from.standard == standard &&
           built_from.composite_limit_fixed == composite_limit_fixed &&
           built_from.chroma_limit_sq_fixed == chroma_limit_sq_fixed &&
           memcmp(built_from.signal_tab, signal_tab, sizeof signal_tab) == 0;
}

void build_fast_signal_tables(int standard) {
    if (built_from_same(standard))
        return;
    built_from.built = 0;
    const VideoStandard *s = &video_standards[standard];
    /* The same expression as the table build and the saturation correction, so the same
     * values. */
    double e = 1.0 / s->gamma;
    for (int v = 0; v < 256; v++)
        signal_level[v] = pow(v * CHANNEL_UNIT, e);
    build_cell_classes();
    build_packed_sums();
    build_pow_table(s->gamma);
    built_from.standard = standard;
    built_from.composite_limit_fixed = composite_limit_fixed;
    built_from.chroma_limit_sq_fixed = chroma_limit_sq_fixed;
    memcpy(built_from.signal_tab, signal_tab, sizeof signal_tab);
    built_from.built = 1;
}

int fast_loop_holds_for_limits(void) {
    /* Every luma entry is non-negative, so Y lies in [0, the sum of the largest entries]. */
    int32_t largest_luma = 0;
    for (int k = 0; k < 3; k++) {
        int32_t top = 0;
        for (int v = 0; v < 256; v++)
            top = signal_tab[0][k][v] > top ? signal_tab[0][k][v] : top;
        largest_luma += top;
    }
    return composite_limit_fixed - largest_luma >= 1 && composite_limit_fixed <= INT16_MAX &&
           chroma_limit > 0;
}
