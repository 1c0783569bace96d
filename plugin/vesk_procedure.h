/* The contract of the procedure plug_in_vesk, stated once for the plug-in that registers it and
 * for the programs that run it: its name, the order of its parameters, the standard and action
 * codes with their names, the stored settings record with its validity rule, and the name of the
 * mask layer. Plain C with no host includes, so that a caller needs nothing else of the plug-in. */
#ifndef VESK_PLUGIN_VESK_PROCEDURE_H
#define VESK_PLUGIN_VESK_PROCEDURE_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* The procedure's name, which is also the key of its stored settings. */
#define PLUG_IN_NAME "plug_in_vesk"

/* Positions in a run's parameter array, each a 32-bit integer. A non-interactive run takes
 * exactly N_SCAN_PARAMS; the other run modes read the first three only. */
enum {
    SCAN_PARAM_RUN_MODE = 0,
    SCAN_PARAM_IMAGE = 1,
    SCAN_PARAM_DRAWABLE = 2,
    SCAN_PARAM_MODE = 3, /* the video standard */
    SCAN_PARAM_ACTION = 4,
    SCAN_PARAM_NEW_LAYERP = 5,
    N_SCAN_PARAMS = 6
};

enum { STANDARD_NTSC = 0, STANDARD_PAL = 1, N_STANDARDS = 2 };
enum {
    ACTION_REDUCE_LUMINANCE = 0,
    ACTION_REDUCE_SATURATION = 1,
    ACTION_BLACKEN = 2,
    N_ACTIONS = 3
};

/* The settings of one run; stored raw (host byte order, these fields in this order, nothing
 * else) under PLUG_IN_NAME. */
typedef struct {
    int32_t image;
    int32_t drawable;
    int32_t mode; /* STANDARD_*; -1 marks a record for which nothing was stored */
    int32_t action;
    int32_t new_layerp;
} ScanArgs;

#define SCAN_ARGS_SIZE 20
/* static_assert is C++'s keyword and, through assert.h, C11's macro. */
static_assert(sizeof(ScanArgs) == SCAN_ARGS_SIZE, "the stored record is five 32-bit integers");

/* What a run holds before it reads the store: the mark of nothing stored. */
static inline void scan_args_unstored(ScanArgs *args) {
    args->image = 0;
    args->drawable = 0;
    args->mode = -1;
    args->action = 0;
    args->new_layerp = 0;
}

/* Settings whose standard and action are codes; only these may reach the pass, which indexes
 * tables with them. */
static inline int scan_args_valid(const ScanArgs *args) {
    return args->mode >= 0 && args->mode < N_STANDARDS && args->action >= 0 &&
           args->action < N_ACTIONS;
}

/* What a first interactive run starts from. */
static inline void scan_args_set_defaults(ScanArgs *args) {
    args->mode = STANDARD_NTSC;
    args->action = ACTION_REDUCE_LUMINANCE;
    args->new_layerp = 1;
}

/* The rule of interactive and last-values runs: they work with the stored record when it is
 * valid, and with the defaults when nothing usable was stored. */
static inline void scan_args_or_defaults(ScanArgs *args) {
    if (!scan_args_valid(args))
        scan_args_set_defaults(args);
}

/* The names of one code: in the mask layer's name, as a word people type, and in a sentence. */
typedef struct {
    const char *layer;
    const char *key;
    const char *title;
} ScanCodeNames;

/* Null for a value that is no standard code. */
static inline const ScanCodeNames *standard_names(int32_t standard) {
    static const ScanCodeNames names[N_STANDARDS] = {{"ntsc", "ntsc", "NTSC"},
                                                     {"pal", "pal", "PAL"}};
    return standard >= 0 && standard < N_STANDARDS ? &names[standard] : NULL;
}

/* Null for a value that is no action code. */
static inline const ScanCodeNames *action_names(int32_t action) {
    static const ScanCodeNames names[N_ACTIONS] = {
        {"lum redux", "luminance", "reduce luminance"},
        {"sat redux", "saturation", "reduce saturation"},
        {"flag", "blacken", "blacken"},
    };
    return action >= 0 && action < N_ACTIONS ? &names[action] : NULL;
}

/* The layer a run into a new layer adds is named with the layer names of its standard and its
 * action, e.g. "vesk mask (pal, sat redux)". The longest name has 27 characters. */
#define MASK_LAYER_NAME_FORMAT "vesk mask (%s, %s)"
#define MASK_LAYER_NAME_SIZE 40

/* Composes the mask layer's name for valid settings into name. */
static inline void mask_layer_name(const ScanArgs *args, char name[MASK_LAYER_NAME_SIZE]) {
    snprintf(name, MASK_LAYER_NAME_SIZE, MASK_LAYER_NAME_FORMAT, standard_names(args->mode)->layer,
             action_names(args->action)->layer);
}

#endif
