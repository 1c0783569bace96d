// TIFF loading: any bytes give a whole image or a one-line message, within a small pixel
// limit, whatever options the last byte picks.
#include "tests/fuzz/load_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    check_load(data, size, "fuzz-tiff", static_cast<LoadInto>(vesk::host::load_tiff_into));
    return 0;
}
