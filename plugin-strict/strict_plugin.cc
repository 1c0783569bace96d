/* plug_in_vesk_strict in the plug-in shell, and plug_in_vesk_measure beside it: its registration
 * texts and parameter table (plug_in_vesk's six and the two limits), the steps of its own on a
 * StrictArgs record, and its entries. */
#include <string.h>

#include "plugin-strict/vesk_measure_procedure.h"
#include "plugin-strict/vesk_strict.h"
#include "plugin/procedure_shell.h"

/* In the order of the STRICT_PARAM_* positions. */
static const GParamDef strict_params[N_STRICT_PARAMS] = {
    SHELL_PARAM_DEFS,
    {PARAM_FLOAT, (char *)"composite_limit",
     (char *)"Composite limit in IRE, above the pedestal, at most 200 (default 110)"},
    {PARAM_FLOAT, (char *)"chroma_limit",
     (char *)"Chroma limit in IRE, above the pedestal, at most 200 (default 50)"},
};

static void unstored(ScanArgs *scan) {
    strict_args_unstored(strict_args_of(scan));
}

/* A stored record's padding word is not trusted: what an interactive run stores holds 0. */
static void or_defaults(ScanArgs *scan) {
    StrictArgs *args = strict_args_of(scan);
    args->reserved = 0;
    strict_args_or_defaults(args);
}

static void take_limits(ScanArgs *scan, const GParam *params) {
    StrictArgs *args = strict_args_of(scan);
    args->composite_ire = params[STRICT_PARAM_COMPOSITE_LIMIT].data.d_float;
    args->chroma_ire = params[STRICT_PARAM_CHROMA_LIMIT].data.d_float;
}

static int valid(const ScanArgs *scan) {
    return strict_args_valid(strict_args_of_const(scan));
}

static int dialog(ScanArgs *scan) {
    return strict_dialog(strict_args_of(scan));
}

static int pass(const ScanArgs *scan) {
    return strict_scan_image(strict_args_of_const(scan));
}

static const ShellProcedure strict_procedure = {
    STRICT_PLUG_IN_NAME,
    "Make vesk NTSC or PAL pixels pass the test",
    "vesk strict corrects the pixels of an image that would give unsafe chrominance or composite "
    "amplitudes in an NTSC or PAL signal, as vesk does, and then steps each corrected pixel "
    "further until it passes: (0) reduce luminance scales it down, (1) reduce saturation moves "
    "it toward its grey, (2) Blacken. The composite and chroma limits are given in IRE.",
    STRICT_MENU_PATH,
    N_STRICT_PARAMS,
    strict_params,
    STRICT_ARGS_SIZE,
    unstored,
    or_defaults,
    take_limits,
    valid,
    dialog,
    pass,
};

void strict_query(void) {
    shell_query(&strict_procedure);
    measure_query();
}

void strict_run(char *name, int nparams, GParam *params, int *nreturn_vals, GParam **return_vals) {
    if (name != NULL && strcmp(name, MEASURE_PLUG_IN_NAME) == 0) {
        measure_run(nparams, params, nreturn_vals, return_vals);
        return;
    }
    StrictArgs args;
    shell_run(&strict_procedure, &args.scan, nparams, params, nreturn_vals, return_vals);
}
