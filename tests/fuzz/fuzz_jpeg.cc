// JPEG loading: any bytes give a whole image or a one-line message, within a small pixel
// limit, whatever options the last byte picks.
#include "tests/fuzz/load_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A JPEG has no 16-bit samples to keep.
    check_load(data, size, "fuzz-jpeg",
               [](const std::string &path, const vesk::host::LoadOptions &opt,
                  const vesk::host::PixelStorage &storage, vesk::host::RasterView &out,
                  vesk::host::ImageExtras &, std::vector<std::string> &warnings,
                  std::string &error) {
                   return vesk::host::load_jpeg_into(path, opt, storage, out, warnings, error);
               });
    return 0;
}
