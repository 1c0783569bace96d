/* The strict plug-in's entries: registration and run dispatch (by the procedure's name), its
 * settings dialog and its pass. Results follow plug_in_vesk's convention: 0 for success, -1 for a
 * refused or cancelled step. */
#ifndef VESK_PLUGIN_STRICT_VESK_STRICT_H
#define VESK_PLUGIN_STRICT_VESK_STRICT_H

#include <stddef.h>

#include "hostlib/host.h"
#include "plugin-strict/vesk_strict_procedure.h"

void strict_query(void);
void strict_run(char *name, int nparams, GParam *params, int *nreturn_vals, GParam **return_vals);

/* plug_in_vesk_measure's registration and run (vesk_measure_procedure.h), which strict_query and
 * strict_run hand on to. */
void measure_query(void);
void measure_run(int nparams, GParam *params, int *nreturn_vals, GParam **return_vals);

/* Shows the dialog, whose OK keeps it open while a limit is not accepted for the chosen
 * standard; after OK runs the pass and returns its result, otherwise -1. The dialog's final
 * choices are written back into *args however it ended. */
int strict_dialog(StrictArgs *args);

/* plug_in_vesk's pass with the strict steps and the record's limits, into a layer of the strict
 * name; -1 for a record that is not valid, and as scan_image otherwise. */
int strict_scan_image(const StrictArgs *args);

/* The plug-in shell and the shared dialog rows hand the record about by its ScanArgs, which
 * starts it; this is the record again. */
static_assert(offsetof(StrictArgs, scan) == 0, "the record starts with its ScanArgs");
static inline StrictArgs *strict_args_of(ScanArgs *scan) {
    return (StrictArgs *)scan;
}
static inline const StrictArgs *strict_args_of_const(const ScanArgs *scan) {
    return (const StrictArgs *)scan;
}

#endif
