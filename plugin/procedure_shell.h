/* The plug-in shell that plug_in_vesk and plug_in_vesk_strict share: the registration call and
 * the dispatch of a run by run mode. A procedure describes itself in a ShellProcedure (its name,
 * texts and parameter table, and the steps of its own) and its query and run entries hand that
 * to shell_query and shell_run.
 *
 * A procedure's settings record begins with a ScanArgs (it is one, or its first member), which
 * is how the shell reaches the record: it fills in the run's image and drawable and, in a
 * non-interactive run, the standard, the action and the new-layer switch from parameters 3 to 5;
 * the steps see the whole record through the same address. The results of the steps follow the
 * plug-in's convention: 0 for success, -1 for a refused or cancelled step. */
#ifndef VESK_PLUGIN_PROCEDURE_SHELL_H
#define VESK_PLUGIN_PROCEDURE_SHELL_H

#include <stddef.h>

#include "hostlib/host.h"
#include "plugin/vesk_procedure.h"

/* The rows of the six parameters that every procedure of the shell begins with, those of
 * plug_in_vesk, in the order of the SCAN_PARAM_* positions (kept one row a line). */
/* clang-format off */
#define SHELL_PARAM_DEFS                                                                           \
    {PARAM_INT32, (char *)"run_mode", (char *)"Interactive, non-interactive"},                     \
    {PARAM_IMAGE, (char *)"image", (char *)"The Image"},                                           \
    {PARAM_DRAWABLE, (char *)"drawable", (char *)"The Drawable"},                                  \
    {PARAM_INT32, (char *)"mode", (char *)"Mode -- NTSC/PAL"},                                     \
    {PARAM_INT32, (char *)"action", (char *)"The action to perform"},                              \
    {PARAM_INT32, (char *)"new_layerp", (char *)"Create a new layer iff True"}
/* clang-format on */

typedef struct {
    const char *name; /* the procedure's, and the key of its stored record */
    const char *blurb;
    const char *help;
    const char *menu_path;
    int n_params; /* the length of params; a non-interactive run takes exactly these */
    const GParamDef *params;
    size_t record_size; /* the stored record's; a stored value of another size is left alone */
    /* The record before the store is read: the mark of nothing stored. */
    void (*unstored)(ScanArgs *record);
    /* Interactive and last-values runs: the stored record when it is valid, else the defaults. */
    void (*or_defaults)(ScanArgs *record);
    /* Non-interactive runs, after the shell has taken parameters 3 to 5: the procedure's further
     * parameters into the record (null when it has none)... */
    void (*take_params)(ScanArgs *record, const GParam *params);
    /* ...and 1 when the record may reach the pass; otherwise the run is a calling error. */
    int (*valid)(const ScanArgs *record);
    /* The dialog of an interactive run: the pass's result after OK, which runs it; else -1. */
    int (*dialog)(ScanArgs *record);
    /* The pass of the other runs; its -1, as the dialog's, is an execution error. */
    int (*pass)(const ScanArgs *record);
} ShellProcedure;

/* Registers the procedure: one gimp_install_procedure call, for RGB images, with no return
 * values. */
void shell_query(const ShellProcedure *procedure);

/* The run entry's work, on the caller's record: reads the stored record, dispatches on the run
 * mode and hands back the one status value, in static storage. Interactive runs store the
 * record as the dialog left it, whatever its result; other runs store nothing. */
void shell_run(const ShellProcedure *procedure, ScanArgs *record, int nparams, const GParam *params,
               int *nreturn_vals, GParam **return_vals);

#endif
