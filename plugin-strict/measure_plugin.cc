/* plug_in_vesk_measure: the peak amplitudes of a drawable under the test, read in strips of
 * rows through the host; nothing is written. */
#include <stdlib.h>
#include <unistd.h>

#include "plugin-strict/vesk_measure_procedure.h"
#include "plugin-strict/vesk_strict.h"
#include "signal/signal_peaks.h"
#include "signal/video_signal.h"

static_assert((int)STANDARD_NTSC == (int)VIDEO_NTSC && (int)STANDARD_PAL == (int)VIDEO_PAL,
              "the contract's standard codes are the signal library's");

/* clang-format off */
static const GParamDef measure_params[N_MEASURE_PARAMS] = {
    {PARAM_INT32, (char *)"run_mode", (char *)"Non-interactive only"},
    {PARAM_IMAGE, (char *)"image", (char *)"The Image"},
    {PARAM_DRAWABLE, (char *)"drawable", (char *)"The Drawable"},
    {PARAM_INT32, (char *)"mode", (char *)"Mode -- NTSC/PAL"},
    {PARAM_FLOAT, (char *)"composite_limit",
     (char *)"Composite limit in IRE, above the pedestal, at most 200"},
    {PARAM_FLOAT, (char *)"chroma_limit", (char *)"Chroma limit in IRE, above the pedestal, at most 200"},
};
static const GParamDef measure_returns[N_MEASURE_RETURNS] = {
    {PARAM_STATUS, (char *)"status", (char *)"The run's status"},
    {PARAM_FLOAT, (char *)"composite_peak", (char *)"Largest composite amplitude in IRE"},
    {PARAM_FLOAT, (char *)"chroma_peak", (char *)"Largest chroma amplitude in IRE"},
    {PARAM_FLOAT, (char *)"over", (char *)"Pixels that fail the test"},
};
/* clang-format on */

/* Handed to the host by address; must outlive the run entry. */
static GParam measure_values[N_MEASURE_RETURNS];

void measure_query(void) {
    gimp_install_procedure(
        MEASURE_PLUG_IN_NAME, "Measure how far vesk NTSC or PAL pixels go over the limits",
        "vesk measure reads a drawable and returns its largest composite and chroma amplitudes "
        "in IRE under the test for the given standard and limits, and how many of its pixels fail "
        "the test. Pixels of alpha 0 are not looked at. It changes nothing.",
        "The Vesk developers", "The Vesk developers", "2026", "", "RGB*", PROC_PLUG_IN,
        N_MEASURE_PARAMS, N_MEASURE_RETURNS, measure_params, measure_returns);
}

/* A strip of about this many bytes at a time: the drawable need not fit in memory twice. A
   still image up to about 170 megapixels, a frame, or a check's band, is one strip, which a host
   that lends a whole drawable maps rather than copies (a strip of it would be copied). */
enum { STRIP_BYTES = 1 << 29 };

/* 0 with the peaks of the drawable, -1 when it could not be read whole. */
static int measure_drawable(int32_t drawable, SignalPeaks *peaks) {
    GDrawable *d = gimp_drawable_get(drawable);
    const size_t w = d->width, h = d->height, bpp = d->bpp;
    if ((bpp != 3 && bpp != 4) || w == 0 || h == 0)
        return -1;
    size_t rows = STRIP_BYTES / (w * bpp);
    rows = rows < 1 ? 1 : rows > h ? h : rows;
    /* Page-aligned, as the image pass's: the host library may then map rather than copy. */
    unsigned char *strip = NULL;
    if (posix_memalign((void **)&strip, (size_t)sysconf(_SC_PAGESIZE), rows * w * bpp) != 0)
        return -1;
    const unsigned refusals = gimp_refused_calls();
    GPixelRgn rgn;
    gimp_pixel_rgn_init(&rgn, d, 0, 0, (int)w, (int)h, 0, 0);
    for (size_t y = 0; y < h && gimp_refused_calls() == refusals; y += rows) {
        const size_t n = h - y < rows ? h - y : rows;
        gimp_pixel_rgn_get_rect(&rgn, strip, 0, (int)y, (int)w, (int)n);
        if (gimp_refused_calls() == refusals)
            signal_peaks_add_rows(peaks, strip, w, n, w * bpp, (int)bpp);
    }
    free(strip);
    return gimp_refused_calls() == refusals ? 0 : -1;
}

static GStatusType measure(int nparams, const GParam *params) {
    if (nparams != N_MEASURE_PARAMS || params == NULL ||
        params[MEASURE_PARAM_RUN_MODE].data.d_int32 != RUN_NONINTERACTIVE)
        return STATUS_CALLING_ERROR;
    const int32_t standard = params[MEASURE_PARAM_MODE].data.d_int32;
    const double composite = params[MEASURE_PARAM_COMPOSITE_LIMIT].data.d_float;
    const double chroma = params[MEASURE_PARAM_CHROMA_LIMIT].data.d_float;
    if (!strict_limits_valid(standard, composite, chroma))
        return STATUS_CALLING_ERROR;
    build_signal_tables_with_limits(standard, composite, chroma);
    SignalPeaks peaks;
    signal_peaks_init(&peaks);
    if (measure_drawable(params[MEASURE_PARAM_DRAWABLE].data.d_drawable, &peaks) != 0)
        return STATUS_EXECUTION_ERROR;
    measure_values[MEASURE_RETURN_COMPOSITE_PEAK].data.d_float =
        signal_peaks_composite_ire(&peaks, standard, composite);
    measure_values[MEASURE_RETURN_CHROMA_PEAK].data.d_float =
        signal_peaks_chroma_ire(&peaks, chroma);
    measure_values[MEASURE_RETURN_OVER].data.d_float = (double)peaks.over;
    return STATUS_SUCCESS;
}

void measure_run(int nparams, GParam *params, int *nreturn_vals, GParam **return_vals) {
    *return_vals = measure_values;
    measure_values[MEASURE_RETURN_STATUS].type = PARAM_STATUS;
    const GStatusType status = measure(nparams, params);
    measure_values[MEASURE_RETURN_STATUS].data.d_status = status;
    /* The figures only of a run that made them. */
    *nreturn_vals = status == STATUS_SUCCESS ? N_MEASURE_RETURNS : 1;
    for (int i = MEASURE_RETURN_COMPOSITE_PEAK; i < N_MEASURE_RETURNS; i++)
        measure_values[i].type = PARAM_FLOAT;
}
