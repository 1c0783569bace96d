/* The contract of the procedure plug_in_vesk_measure, registered by the strict plug-in, stated
 * once for the plug-in and for the programs that run it: its name, the order of its parameters
 * and of its return values. The standard codes and the accepted limits are those of
 * plug_in_vesk_strict. Plain C with no host includes.
 *
 * The procedure reads the drawable (RGB or RGBA; pixels of alpha 0 are not looked at) and
 * changes nothing. Under the test for the given standard and limits it returns the largest
 * composite amplitude (luma plus chroma) and the largest chroma amplitude of its pixels, in
 * IRE on the test's own scale: a pixel that the test passes never reads over a limit, and one
 * it fails reads over at least one. Of no pixel looked at, the composite is the pedestal and the
 * chroma 0. It also returns how many pixels fail the test. It runs non-interactively only:
 * another run mode is a calling error. */
#ifndef VESK_PLUGIN_STRICT_VESK_MEASURE_PROCEDURE_H
#define VESK_PLUGIN_STRICT_VESK_MEASURE_PROCEDURE_H

#include "plugin-strict/vesk_strict_procedure.h"

#define MEASURE_PLUG_IN_NAME "plug_in_vesk_measure"

/* Positions in a run's parameter array, exactly N_MEASURE_PARAMS of them: the run mode, image,
 * drawable and mode (the standard) are 32-bit integers, the limits floats (PARAM_FLOAT, in IRE,
 * accepted as strict_limits_valid accepts them; others are a calling error). */
enum {
    MEASURE_PARAM_RUN_MODE = SCAN_PARAM_RUN_MODE,
    MEASURE_PARAM_IMAGE = SCAN_PARAM_IMAGE,
    MEASURE_PARAM_DRAWABLE = SCAN_PARAM_DRAWABLE,
    MEASURE_PARAM_MODE = SCAN_PARAM_MODE,
    MEASURE_PARAM_COMPOSITE_LIMIT = 4,
    MEASURE_PARAM_CHROMA_LIMIT = 5,
    N_MEASURE_PARAMS = 6
};

/* Positions in the return values: the status, then, of a successful run only, three floats
 * (PARAM_FLOAT): the peaks in IRE and the count of failing pixels, which a double holds exactly
 * up to 2^53. */
enum {
    MEASURE_RETURN_STATUS = 0,
    MEASURE_RETURN_COMPOSITE_PEAK = 1,
    MEASURE_RETURN_CHROMA_PEAK = 2,
    MEASURE_RETURN_OVER = 3,
    N_MEASURE_RETURNS = 4
};

#endif
