/* Registration of plug_in_vesk and the dispatch of a run by run mode. */
#include "plugin/vesk.h"

/* In the order of the SCAN_PARAM_* positions. */
static GParamDef scan_params[N_SCAN_PARAMS] = {
    {PARAM_INT32, (char *)"run_mode", (char *)"Interactive, non-interactive"},
    {PARAM_IMAGE, (char *)"image", (char *)"The Image"},
    {PARAM_DRAWABLE, (char *)"drawable", (char *)"The Drawable"},
    {PARAM_INT32, (char *)"mode", (char *)"Mode -- NTSC/PAL"},
    {PARAM_INT32, (char *)"action", (char *)"The action to perform"},
    {PARAM_INT32, (char *)"new_layerp", (char *)"Create a new layer iff True"},
};
static int n_scan_params = N_SCAN_PARAMS;

/* Handed to the host by address; must outlive the run entry. */
static GParam return_values[1];

void plugin_query(void) {
    gimp_install_procedure(
        PLUG_IN_NAME, "Look for vesk NTSC or PAL pixels ",
        "vesk scans an image for pixels that will give unsave values of chrominance or "
        "composite signale amplitude when encoded into an NTSC or PAL signal.  Three actions "
        "can be performed on these ``vesk'' pixels. (0) reduce luminance, (1) reduce "
        "saturation, or (2) Blacken.",
        "The Vesk developers", "The Vesk developers", "2026", "<Image>/Filters/Colors/Vesk", "RGB",
        PROC_PLUG_IN, n_scan_params, 0, scan_params, NULL);
}

/* A stored record of another size is not ours to read: it is left alone. */
static void load_settings(ScanArgs *args) {
    if (gimp_get_data_size(PLUG_IN_NAME) == SCAN_ARGS_SIZE)
        gimp_get_data(PLUG_IN_NAME, args);
}

void plugin_run(char *name, int nparams, GParam *params, int *nreturn_vals, GParam **return_vals) {
    (void)name;
    *nreturn_vals = 1;
    *return_vals = return_values;
    return_values[0].type = PARAM_STATUS;
    /* Without run mode, image and drawable there is nothing to dispatch on. */
    if (nparams <= SCAN_PARAM_DRAWABLE || params == NULL) {
        return_values[0].data.d_status = STATUS_CALLING_ERROR;
        return;
    }

    ScanArgs args;
    scan_args_unstored(&args);
    load_settings(&args);
    args.image = params[SCAN_PARAM_IMAGE].data.d_image;
    args.drawable = params[SCAN_PARAM_DRAWABLE].data.d_drawable;

    return_values[0].data.d_status = STATUS_SUCCESS;

    switch (params[SCAN_PARAM_RUN_MODE].data.d_int32) {
    case RUN_INTERACTIVE:
        scan_args_or_defaults(&args);
        if (settings_dialog(&args) == -1)
            return_values[0].data.d_status = STATUS_EXECUTION_ERROR;
        gimp_set_data(PLUG_IN_NAME, &args, sizeof args);
        break;
    case RUN_NONINTERACTIVE:
        if (nparams != n_scan_params) {
            return_values[0].data.d_status = STATUS_CALLING_ERROR;
            return;
        }
        args.mode = params[SCAN_PARAM_MODE].data.d_int32;
        args.action = params[SCAN_PARAM_ACTION].data.d_int32;
        args.new_layerp = params[SCAN_PARAM_NEW_LAYERP].data.d_int32;
        if (!scan_args_valid(&args)) {
            return_values[0].data.d_status = STATUS_CALLING_ERROR;
            return;
        }
        if (scan_image(&args) == -1)
            return_values[0].data.d_status = STATUS_EXECUTION_ERROR;
        break;
    case RUN_WITH_LAST_VALS:
        /* Nothing usable stored: run as a first interactive run would start. */
        scan_args_or_defaults(&args);
        if (scan_image(&args) == -1)
            return_values[0].data.d_status = STATUS_EXECUTION_ERROR;
        break;
    default: break;
    }
}
