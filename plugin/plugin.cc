/* plug_in_vesk in the plug-in shell: its registration texts and parameter table, and its entries,
 * which hand the shell the procedure's own steps on a ScanArgs record. */
#include "plugin/procedure_shell.h"
#include "plugin/vesk.h"

/* In the order of the SCAN_PARAM_* positions. */
static const GParamDef scan_params[N_SCAN_PARAMS] = {SHELL_PARAM_DEFS};

static const ShellProcedure scan_procedure = {
    PLUG_IN_NAME,
    "Look for vesk NTSC or PAL pixels ",
    "vesk scans an image for pixels that will give unsave values of chrominance or composite "
    "signale amplitude when encoded into an NTSC or PAL signal.  Three actions can be performed "
    "on these ``vesk'' pixels. (0) reduce luminance, (1) reduce saturation, or (2) Blacken.",
    "<Image>/Filters/Colors/Vesk",
    N_SCAN_PARAMS,
    scan_params,
    SCAN_ARGS_SIZE,
    scan_args_unstored,
    scan_args_or_defaults,
    NULL, /* parameters 3 to 5 are all it takes */
    scan_args_valid,
    settings_dialog,
    scan_image,
};

void plugin_query(void) {
    shell_query(&scan_procedure);
}

void plugin_run(char *name, int nparams, GParam *params, int *nreturn_vals, GParam **return_vals) {
    (void)name;
    ScanArgs args;
    shell_run(&scan_procedure, &args, nparams, params, nreturn_vals, return_vals);
}
