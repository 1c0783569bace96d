// Which reader and which writer a file takes: readers by the file's first bytes, so that a
// misnamed file still loads, writers by the output's extension.
#include "host/image/image_files.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace vesk::host {

namespace {

// The extension runs from the last dot of the file name, dot included: "scan.old.TIF" gives
// ".tif". A name with no dot, or one whose only dot comes first, such as ".png", gives an empty
// string, which matches no format.
std::string lower_extension(const std::string &path) {
    std::string ext = std::filesystem::path(path).extension().string();
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // plain char may hold for bytes from 0x80 up.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

// JPEG is named here although it is never written, since load_any also uses this to choose a
// reader; output_format takes it out again for writers.
ImageFormat format_of_extension(const std::string &path) {
    const std::string ext = lower_extension(path);
    if (ext == ".png")
        return ImageFormat::Png;
    if (ext == ".tif" || ext == ".tiff")
        return ImageFormat::Tiff;
    if (ext == ".jpg" || ext == ".jpeg")
        return ImageFormat::Jpeg;
    if (ext == ".ora")
        return ImageFormat::OpenRaster;
    return ImageFormat::Unknown;
}

} // namespace

// Only picks a loader and judges nothing else. A file that cannot be opened or holds fewer than
// four bytes gives Unknown, so load_any falls back on the extension and the loader it then calls
// reports the reason.
ImageFormat sniff_image_format(const std::string &path) {
    uint8_t head[4] = {};
    FILE *file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr)
        return ImageFormat::Unknown;
    const size_t got = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    if (got < sizeof head)
        return ImageFormat::Unknown;
    // Four of the signature's eight bytes are enough to choose the PNG loader.
    static const uint8_t PNG[4] = {0x89, 'P', 'N', 'G'};
    if (std::memcmp(head, PNG, 4) == 0)
        return ImageFormat::Png;
    // Classic TIFF (42) and BigTIFF (43), in either byte order.
    if ((head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
        (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43)))
        return ImageFormat::Tiff;
    // The start-of-image marker FF D8, then the FF that opens the next marker. The fourth byte
    // varies between JPEGs, so it is not tested.
    if (head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff)
        return ImageFormat::Jpeg;
    return ImageFormat::Unknown;
}

ImageFormat output_format(const std::string &path) {
    // With JPEG turned into Unknown, save_image refuses "x.jpg" with the same message as an
    // extension it has never heard of.
    const ImageFormat f = format_of_extension(path);
    return f == ImageFormat::Jpeg ? ImageFormat::Unknown : f;
}

namespace {

// The one path behind both load_image_into overloads. A null extras selects the loader overloads
// that keep nothing for the outputs, so a 16-bit file or its metadata is then treated as those
// overloads document.
bool load_any(const std::string &path, const LoadOptions &opt, const PixelStorage &storage,
              RasterView &out, ImageExtras *extras, std::vector<std::string> &warnings,
              std::string &error) {
    // A lambda because PNG is tried from two places: when the file is known or named as one, and
    // as the last resort below.
    auto png = [&] {
        return extras != nullptr ? load_png_into(path, opt, storage, out, *extras, warnings, error)
                                 : load_png_into(path, opt, storage, out, warnings, error);
    };
    ImageFormat f = sniff_image_format(path);
    if (f == ImageFormat::Unknown)
        f = format_of_extension(path); // its loader says what is wrong with the file
    switch (f) {
    case ImageFormat::Tiff:
        return extras != nullptr ? load_tiff_into(path, opt, storage, out, *extras, warnings, error)
                                 : load_tiff_into(path, opt, storage, out, warnings, error);
    // The JPEG loader has nothing to keep, so *extras stays as the caller passed it.
    case ImageFormat::Jpeg: return load_jpeg_into(path, opt, storage, out, warnings, error);
    case ImageFormat::Png: return png();
    // Reached by a file whose bytes are not recognised and whose extension is unknown too, or is
    // .ora, which has no loader here.
    default: break;
    }
    // The PNG loader tells a missing, empty or unreadable file from one of another kind.
    if (png())
        return true;
    const std::string not_png = "not a PNG file";
    // Only this exact reason at the end of the message is reworded: "a.xyz: not a PNG file"
    // becomes "a.xyz: not a PNG, TIFF or JPEG file". Any other failure, such as a missing file,
    // keeps the loader's words.
    if (error.ends_with(": " + not_png))
        error.replace(error.size() - not_png.size(), not_png.size(),
                      "not a PNG, TIFF or JPEG file");
    return false;
}

} // namespace

bool load_image_into(const std::string &path, const LoadOptions &opt, const PixelStorage &storage,
                     RasterView &out, std::vector<std::string> &warnings, std::string &error) {
    return load_any(path, opt, storage, out, nullptr, warnings, error);
}

bool load_image_into(const std::string &path, const LoadOptions &opt, const PixelStorage &storage,
                     RasterView &out, ImageExtras &extras, std::vector<std::string> &warnings,
                     std::string &error) {
    return load_any(path, opt, storage, out, &extras, warnings, error);
}

bool load_image(const std::string &path, const LoadOptions &opt, Raster &out,
                std::vector<std::string> &warnings, std::string &error) {
    // Decoding goes into a local, so a failure halfway leaves `out` as it was. The storage
    // function holds a reference to it, and `loaded` only views its pixels.
    Raster image;
    RasterView loaded;
    if (!load_image_into(path, opt, raster_storage(image), loaded, warnings, error))
        return false;
    out = std::move(image);
    return true;
}

bool save_image(const std::string &path, const std::vector<OutputLayer> &top_first, uint32_t width,
                uint32_t height, const SaveOptions &opt, std::string &error) {
    switch (output_format(path)) {
    case ImageFormat::Png: return save_flattened_png(path, top_first, width, height, opt, error);
    case ImageFormat::Tiff: return save_flattened_tiff(path, top_first, width, height, opt, error);
    case ImageFormat::OpenRaster: return save_ora(path, top_first, width, height, opt, error);
    default:
        error = path + ": unknown output extension (use .png, .tif, .tiff or .ora)";
        return false;
    }
}

} // namespace vesk::host
