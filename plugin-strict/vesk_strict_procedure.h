/* The contract of the procedure plug_in_vesk_strict, stated once for the plug-in that registers
 * it and for the programs that run it: its name, the order of its parameters, the accepted
 * limits, the stored settings record and the name of the mask layer. The standard and action
 * codes and their names are those of plug_in_vesk. Plain C with no host includes.
 *
 * The procedure applies plug_in_vesk's correction under the given limits and then steps each
 * replaced pixel further the same way until it passes the test for those limits: after a run,
 * no pixel of the result fails it. A pixel that the plain correction already makes pass gets
 * exactly that correction. */
#ifndef VESK_PLUGIN_STRICT_VESK_STRICT_PROCEDURE_H
#define VESK_PLUGIN_STRICT_VESK_STRICT_PROCEDURE_H

#include <assert.h>
#include <stdint.h>
#include <stdio.h>

#include "plugin/vesk_procedure.h"

/* The procedure's name, which is also the key of its stored settings. */
#define STRICT_PLUG_IN_NAME "plug_in_vesk_strict"
#define STRICT_MENU_PATH "<Image>/Filters/Colors/Vesk Strict"

/* Positions in a run's parameter array. The first six are plug_in_vesk's, 32-bit integers;
 * the limits are floats (PARAM_FLOAT, in the parameter's double). A non-interactive run takes
 * exactly N_STRICT_PARAMS; the other run modes read the first three only. */
enum {
    STRICT_PARAM_RUN_MODE = SCAN_PARAM_RUN_MODE,
    STRICT_PARAM_IMAGE = SCAN_PARAM_IMAGE,
    STRICT_PARAM_DRAWABLE = SCAN_PARAM_DRAWABLE,
    STRICT_PARAM_MODE = SCAN_PARAM_MODE,
    STRICT_PARAM_ACTION = SCAN_PARAM_ACTION,
    STRICT_PARAM_NEW_LAYERP = SCAN_PARAM_NEW_LAYERP,
    STRICT_PARAM_COMPOSITE_LIMIT = 6, /* IRE */
    STRICT_PARAM_CHROMA_LIMIT = 7,    /* IRE */
    N_STRICT_PARAMS = 8
};

/* The limits of plug_in_vesk's test, the defaults. */
#define STRICT_DEFAULT_COMPOSITE_IRE 110.0
#define STRICT_DEFAULT_CHROMA_IRE 50.0

/* Accepted limits, both of them: above the standard's pedestal (its black level, in IRE) and at
 * most STRICT_LIMIT_MAX_IRE. Others are refused with STATUS_CALLING_ERROR and nothing done. */
#define STRICT_LIMIT_MAX_IRE 200.0
static inline double strict_pedestal_ire(int32_t standard) {
    return standard == STANDARD_NTSC ? 7.5 : 0.0;
}

/* The settings of one run; stored raw (host byte order, these fields in this order, nothing
 * else) under STRICT_PLUG_IN_NAME. */
typedef struct {
    ScanArgs scan;
    int32_t reserved; /* 0: keeps the doubles aligned without hidden padding */
    double composite_ire;
    double chroma_ire;
} StrictArgs;

#define STRICT_ARGS_SIZE 40
static_assert(sizeof(StrictArgs) == STRICT_ARGS_SIZE, "the stored record has no padding");

/* 1 when one limit is accepted for the standard. Written so that a value that is not a number
 * fails. */
static inline int strict_limit_valid(int32_t standard, double ire) {
    if (standard < 0 || standard >= N_STANDARDS)
        return 0;
    return ire > strict_pedestal_ire(standard) && ire <= STRICT_LIMIT_MAX_IRE;
}

/* 1 when both limits are accepted for the standard. */
static inline int strict_limits_valid(int32_t standard, double composite_ire, double chroma_ire) {
    return strict_limit_valid(standard, composite_ire) && strict_limit_valid(standard, chroma_ire);
}

static inline int strict_args_valid(const StrictArgs *args) {
    return scan_args_valid(&args->scan) &&
           strict_limits_valid(args->scan.mode, args->composite_ire, args->chroma_ire);
}

/* What a run holds before it reads the store: the mark of nothing stored. */
static inline void strict_args_unstored(StrictArgs *args) {
    scan_args_unstored(&args->scan);
    args->reserved = 0;
    args->composite_ire = STRICT_DEFAULT_COMPOSITE_IRE;
    args->chroma_ire = STRICT_DEFAULT_CHROMA_IRE;
}

/* Interactive and last-values runs work with the stored record when it is valid, and with
 * plug_in_vesk's interactive defaults and the default limits otherwise. */
static inline void strict_args_or_defaults(StrictArgs *args) {
    if (strict_args_valid(args))
        return;
    scan_args_set_defaults(&args->scan);
    args->composite_ire = STRICT_DEFAULT_COMPOSITE_IRE;
    args->chroma_ire = STRICT_DEFAULT_CHROMA_IRE;
}

/* The layer a run into a new layer adds, e.g. "vesk strict mask (pal, sat redux)"; the
 * longest name has 34 characters. */
#define STRICT_MASK_LAYER_NAME_FORMAT "vesk strict mask (%s, %s)"

static inline void strict_mask_layer_name(const StrictArgs *args, char name[MASK_LAYER_NAME_SIZE]) {
    snprintf(name, MASK_LAYER_NAME_SIZE, STRICT_MASK_LAYER_NAME_FORMAT,
             standard_names(args->scan.mode)->layer, action_names(args->scan.action)->layer);
}

#endif
