/*
 * Reads an 8-bit RGB or RGBA PNG into tightly packed pixels, and encodes such pixels back into PNG
 * bytes in memory. The two entry points own the file, the libpng structs and the row-pointer
 * vector, and hand them to helpers that contain the setjmp. An error inside libpng jumps back into
 * the helper, which returns false, and the entry point then does the clean-up on the same path as
 * for success.
 */
#include "bench/libpng_defaults.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>

namespace vesk::bench {

namespace {

void on_write(png_structp png, png_bytep data, size_t size) {
    auto *out = static_cast<std::vector<uint8_t> *>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}

// Must stay non-null: given a null flush function libpng installs its own, which takes the io
// pointer for a FILE, and here that is a vector.
void on_flush(png_structp) {}

// Each setjmp in a frame of its own that holds nothing a longjmp must destroy.
bool read_rows(png_structp png, png_infop info, FILE *file, Image *out,
               std::vector<png_bytep> *rows) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_init_io(png, file);
    png_read_info(png, info);
    // With 8 bits, no interlace and a colour type of RGB or RGBA, libpng's rows are exactly width
    // * channels bytes, so no transformations are needed.
    if (png_get_bit_depth(png, info) != 8 || png_get_interlace_type(png, info) != 0)
        return false;
    const int type = png_get_color_type(png, info);
    if (type != PNG_COLOR_TYPE_RGB && type != PNG_COLOR_TYPE_RGB_ALPHA)
        return false;
    out->width = png_get_image_width(png, info);
    out->height = png_get_image_height(png, info);
    out->channels = type == PNG_COLOR_TYPE_RGB ? 3 : 4;
    out->pixels.resize(size_t(out->width) * out->height * out->channels);
    // The vector belongs to the caller because a longjmp out of png_read_image would skip its
    // destructor here.
    rows->resize(out->height);
    for (uint32_t y = 0; y < out->height; y++)
        (*rows)[y] = out->pixels.data() + size_t(y) * out->width * out->channels;
    png_read_image(png, rows->data());
    png_read_end(png, nullptr);
    return true;
}

bool write_rows(png_structp png, png_infop info, const Image *image, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_IHDR(png, info, image->width, image->height, 8,
                 image->channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

} // namespace

bool libpng_read(const std::string &path, Image &out) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::vector<png_bytep> rows;
    const bool ok = info != nullptr && read_rows(png, info, file, &out, &rows);
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    std::fclose(file);
    return ok;
}

// After a failure `out` may hold the start of a PNG, since on_write appends as libpng produces
// data.
bool libpng_encode(const Image &image, std::vector<uint8_t> &out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::vector<png_bytep> rows(image.height);
    for (uint32_t y = 0; y < image.height; y++)
        rows[y] =
            const_cast<png_bytep>(image.pixels.data()) + size_t(y) * image.width * image.channels;
    bool ok = false;
    if (info != nullptr) {
        png_set_write_fn(png, &out, on_write, on_flush);
        ok = write_rows(png, info, &image, rows.data());
    }
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return ok;
}

} // namespace vesk::bench
