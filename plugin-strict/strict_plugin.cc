/* Registration of plug_in_vesk_strict and the dispatch of a run by run mode, as plug_in_vesk
 * dispatches its own, with the two limits besides. */
#include "plugin-strict/vesk_strict.h"

/* In the order of the STRICT_PARAM_* positions. */
static GParamDef strict_params[N_STRICT_PARAMS] = {
    {PARAM_INT32, (char *)"run_mode", (char *)"Interactive, non-interactive"},
    {PARAM_IMAGE, (char *)"image", (char *)"The Image"},
    {PARAM_DRAWABLE, (char *)"drawable", (char *)"The Drawable"},
    {PARAM_INT32, (char *)"mode", (char *)"Mode -- NTSC/PAL"},
    {PARAM_INT32, (char *)"action", (char *)"The action to perform"},
    {PARAM_INT32, (char *)"new_layerp", (char *)"Create a new layer iff True"},
    {PARAM_FLOAT, (char *)"composite_limit",
     (char *)"Composite limit in IRE, above the pedestal, at most 200 (default 110)"},
    {PARAM_FLOAT, (char *)"chroma_limit",
     (char *)"Chroma limit in IRE, above the pedestal, at most 200 (default 50)"},
};

/* Handed to the host by address; must outlive the run entry. */
static GParam return_values[1];

// The host learns the argument count, types and order from strict_params, so that table, the
// STRICT_PARAM_* positions and N_STRICT_PARAMS have to change together.
void strict_query(void) {
    gimp_install_procedure(
        STRICT_PLUG_IN_NAME, "Make vesk NTSC or PAL pixels pass the test",
        "vesk strict corrects the pixels of an image that would give unsafe chrominance or "
        "composite amplitudes in an NTSC or PAL signal, as vesk does, and then steps each "
        "corrected pixel further until it passes: (0) reduce luminance scales it down, (1) "
        "reduce saturation moves it toward its grey, (2) Blacken. The composite and chroma "
        "limits are given in IRE.",
        "The Vesk developers", "The Vesk developers", "2026", STRICT_MENU_PATH, "RGB", PROC_PLUG_IN,
        N_STRICT_PARAMS, 0, strict_params, NULL);
}

/* A stored record of another size is not ours to read: it is left alone. */
static void load_settings(StrictArgs *args) {
    // The size is compared first because the host copies the whole stored record into args, which
    // has room for 40 bytes. On a mismatch args keeps the mode of -1 set by strict_args_unstored,
    // which later fails validation.
    if (gimp_get_data_size(STRICT_PLUG_IN_NAME) == STRICT_ARGS_SIZE)
        gimp_get_data(STRICT_PLUG_IN_NAME, args);
    // An interactive run stores the whole record again, so the field is reset whatever the loaded
    // bytes held.
    args->reserved = 0;
}

// Takes all five settings from the parameters, so nothing loaded from the store affects the pass;
// image and drawable were already set by strict_run.
static GStatusType run_noninteractive(int nparams, const GParam *params, StrictArgs *args) {
    // The exact count is checked before positions 3 to 7 are read.
    if (nparams != N_STRICT_PARAMS)
        return STATUS_CALLING_ERROR;
    args->scan.mode = params[STRICT_PARAM_MODE].data.d_int32;
    args->scan.action = params[STRICT_PARAM_ACTION].data.d_int32;
    args->scan.new_layerp = params[STRICT_PARAM_NEW_LAYERP].data.d_int32;
    args->composite_ire = params[STRICT_PARAM_COMPOSITE_LIMIT].data.d_float;
    args->chroma_ire = params[STRICT_PARAM_CHROMA_LIMIT].data.d_float;
    // strict_scan_image repeats this check but could only answer -1; checking here reports bad
    // arguments as a calling error instead. A composite limit of 7.5 is refused for NTSC, whose
    // pedestal is 7.5, yet accepted for PAL, whose pedestal is 0.
    if (!strict_args_valid(args))
        return STATUS_CALLING_ERROR;
    return strict_scan_image(args) == -1 ? STATUS_EXECUTION_ERROR : STATUS_SUCCESS;
}

void strict_run(char *name, int nparams, GParam *params, int *nreturn_vals, GParam **return_vals) {
    (void)name;
    *nreturn_vals = 1;
    *return_vals = return_values;
    return_values[0].type = PARAM_STATUS;
    /* Without run mode, image and drawable there is nothing to dispatch on. */
    if (nparams <= STRICT_PARAM_DRAWABLE || params == NULL) {
        return_values[0].data.d_status = STATUS_CALLING_ERROR;
        return;
    }

    StrictArgs args;
    strict_args_unstored(&args);
    load_settings(&args);
    // Set after loading, because the stored record carries the image and drawable of an earlier
    // run.
    args.scan.image = params[STRICT_PARAM_IMAGE].data.d_image;
    args.scan.drawable = params[STRICT_PARAM_DRAWABLE].data.d_drawable;

    GStatusType status = STATUS_SUCCESS;
    switch (params[STRICT_PARAM_RUN_MODE].data.d_int32) {
    case RUN_INTERACTIVE:
        // With nothing stored, the mode of -1 is invalid, so the dialog opens on NTSC, reduce
        // luminance, a new layer and limits of 110 and 50. Image and drawable are kept.
        strict_args_or_defaults(&args);
        if (strict_dialog(&args) == -1)
            status = STATUS_EXECUTION_ERROR;
        // Stored whatever the dialog returned, so even a cancelled run's choices are there next
        // time; strict_args_or_defaults screens the record when it is read again.
        gimp_set_data(STRICT_PLUG_IN_NAME, &args, sizeof args);
        break;
    case RUN_NONINTERACTIVE: status = run_noninteractive(nparams, params, &args); break;
    case RUN_WITH_LAST_VALS:
        strict_args_or_defaults(&args);
        if (strict_scan_image(&args) == -1)
            status = STATUS_EXECUTION_ERROR;
        break;
    default: break;
    }
    return_values[0].data.d_status = status;
}
