/* The strict pass: the image pass with the strict steps, the record's limits and the strict
 * plug-in's layer name and progress message. */
#include "plugin-strict/vesk_strict.h"
#include "signal/scan_image.h"
#include "signal/video_signal.h"

static_assert(STRICT_LIMIT_MAX_IRE == SIGNAL_LIMIT_MAX_IRE &&
                  STRICT_DEFAULT_COMPOSITE_IRE == COMPOSITE_LIMIT_IRE &&
                  STRICT_DEFAULT_CHROMA_IRE == CHROMA_LIMIT_IRE,
              "the contract's limits are the signal library's");

int strict_scan_image(const StrictArgs *args) {
    if (!strict_args_valid(args))
        return -1;
    char name[MASK_LAYER_NAME_SIZE];
    strict_mask_layer_name(args, name);
    const PassOptions options = {name, "Vesk strict", args->composite_ire, args->chroma_ire, 1};
    return scan_image_with(&args->scan, &options);
}
