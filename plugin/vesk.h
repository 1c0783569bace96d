/* The plug-in's chief header: the settings record, the standard and action codes, and the
 * entries of the plug-in shell, the settings dialog and the image pass.
 * Results follow one convention: 0 for success, -1 for a refused or cancelled step. */
#ifndef VESK_PLUGIN_VESK_H
#define VESK_PLUGIN_VESK_H

#include <stdint.h>

#include "hostlib/host.h"

#define PLUG_IN_NAME "plug_in_vesk"

enum { STANDARD_NTSC = 0, STANDARD_PAL = 1 };
enum { ACTION_REDUCE_LUMINANCE = 0, ACTION_REDUCE_SATURATION = 1, ACTION_BLACKEN = 2 };

/* The settings of one run; stored raw (20 bytes, host byte order) under PLUG_IN_NAME. */
typedef struct {
    int32_t image;
    int32_t drawable;
    int32_t mode; /* STANDARD_*; -1 marks a record for which nothing was stored */
    int32_t action;
    int32_t new_layerp;
} ScanArgs;

void plugin_query(void);
void plugin_run(char *name, int nparams, GParam *params, int *nreturn_vals, GParam **return_vals);

/* Shows the dialog; after OK runs the pass and returns its result, otherwise -1. The dialog's
 * final choices are written back into *args however it ended. */
int settings_dialog(ScanArgs *args);

/* The filter: tests every pixel of args->drawable and replaces the unsafe ones, in place or
 * into a new layer. 0 after a complete pass; -1, with nothing touched, for a drawable of other
 * than 3 or 4 bytes per pixel or when its buffers cannot be allocated; -1 too when the host
 * refuses any call of the pass, which then writes nothing more. */
int scan_image(const ScanArgs *args);

#endif
