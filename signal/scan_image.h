/* The image pass with the choices that set one procedure's pass apart from another's: the mask
 * layer's name, the progress message, the limits of the test and whether the corrections are
 * stepped until they pass. scan_image (plugin/vesk.h) is this pass with plug_in_vesk's choices. */
#ifndef VESK_SIGNAL_SCAN_IMAGE_H
#define VESK_SIGNAL_SCAN_IMAGE_H

#include "plugin/vesk_procedure.h"

typedef struct {
    const char *layer_name; /* of the new layer, at most MASK_LAYER_NAME_SIZE - 1 characters */
    const char *progress;   /* the message of the progress display */
    double composite_ire;   /* the limits of the test, valid for the standard */
    double chroma_ire;      /* (signal_limits_valid) */
    int strict;             /* non-zero: every replaced pixel passes the test */
} PassOptions;

/* As scan_image, with the options; -1 too, with nothing touched, for limits that are not
 * valid for the standard. */
int scan_image_with(const ScanArgs *args, const PassOptions *options);

#endif
