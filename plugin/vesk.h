/* The plug-in's chief header: the procedure's contract (the settings record, the standard and
 * action codes) and plug_in_vesk's entries: registration and run, which hand the procedure to
 * the plug-in shell (procedure_shell.h), the settings dialog and the image pass. The record is
 * the caller's; the pass owns its buffers for its own duration. Results follow one convention:
 * 0 for success, -1 for a refused or cancelled step. */
#ifndef VESK_PLUGIN_VESK_H
#define VESK_PLUGIN_VESK_H

#include "hostlib/host.h"
#include "plugin/vesk_procedure.h"

void plugin_query(void);
void plugin_run(char *name, int nparams, GParam *params, int *nreturn_vals, GParam **return_vals);

/* Shows the dialog; after OK runs the pass and returns its result, otherwise -1. The dialog's
 * final choices are written back into *args however it ended. */
int settings_dialog(ScanArgs *args);

/* The filter: tests every pixel of args->drawable and replaces the unsafe ones, in place or
 * into a new layer. 0 after a complete pass; -1, with nothing touched, for settings that are
 * not valid, a drawable of other than 3 or 4 bytes per pixel, or buffers that cannot be
 * allocated; -1 too when the host refuses any call of the pass, which then writes nothing
 * more. */
int scan_image(const ScanArgs *args);

#endif
