// PNG writing over libpng: whole images, layer stacks flattened row by row as they are
// encoded, and PNGs in memory for the OpenRaster writer.
#include "host/png_save.h"

#include "host/file_util.h"
#include "host/flatten.h"
#include "host/png_glue.h"

#include <zlib.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>

namespace vesk::host {

namespace {

// How every PNG is compressed. On a 24-megapixel photograph, the Sub and Up row filters with
// zlib's run-length strategy write in 1.0 s what libpng's defaults (level 6, every filter tried
// on each row, Z_FILTERED) write in 3.5 s, for a file 4 % larger; levels 1 and 3 with the
// default strategy are slower than that and give bigger files. Flat graphics and mask layers
// (long runs) stay small too. With Z_RLE the level only has to be non-zero.
constexpr int PNG_WRITE_LEVEL = 6;
constexpr int PNG_WRITE_STRATEGY = Z_RLE;
constexpr int PNG_WRITE_FILTERS = PNG_FILTER_SUB | PNG_FILTER_UP;

// Hands libpng the rows of an image one at a time; called between libpng's calls, never from
// inside them, so a longjmp never leaves through it.
struct RowSource {
    const uint8_t *(*row)(void *context, uint32_t y);
    void *context;
};

int png_write_c(png_structp png, png_infop info, png_uint_32 width, png_uint_32 height,
                int color_type, RowSource rows) {
    if (setjmp(png_jmpbuf(png)))
        return -1;
    png_set_IHDR(png, info, width, height, 8, color_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, PNG_WRITE_LEVEL);
    png_set_compression_strategy(png, PNG_WRITE_STRATEGY);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_WRITE_FILTERS);
    png_set_compression_buffer_size(png, 1 << 17);
    png_write_info(png, info);
    for (png_uint_32 y = 0; y < height; y++) {
        // libpng's row type is not const, but writing only reads the rows.
        png_write_row(png, const_cast<png_bytep>(rows.row(rows.context, y)));
    }
    png_write_end(png, nullptr);
    return 0;
}

// Encodes a width x height image of the given channels, whose rows `rows` hands out, into a
// file or a buffer.
bool encode_png(uint32_t width, uint32_t height, uint32_t channels, RowSource rows, FILE *file,
                std::vector<uint8_t> *memory, std::string &reason) {
    PngIo io{};
    io.file = file;
    io.memory = memory;
    PngWriteHandle h;
    h.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &io, on_png_error, on_png_warning);
    if (h.png != nullptr)
        h.info = png_create_info_struct(h.png);
    if (h.info == nullptr) {
        reason = "not enough memory";
        return false;
    }
    png_set_write_fn(h.png, &io, on_png_write, on_png_flush);
    png_set_user_limits(h.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    const int type = channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
    if (png_write_c(h.png, h.info, width, height, type, rows) == 0)
        return true;
    if (io.sys_errno == ENOMEM && memory != nullptr)
        reason = "not enough memory";
    else if (io.sys_errno != 0)
        reason = "cannot write file: " + std::string(std::strerror(io.sys_errno));
    else
        reason = "cannot encode PNG: " + std::string(io.message);
    return false;
}

const uint8_t *view_row(void *context, uint32_t y) {
    const auto *image = static_cast<const RasterView *>(context);
    return image->pixels + size_t(y) * image->width * image->channels;
}

bool encode_png(const RasterView &image, FILE *file, std::vector<uint8_t> *memory,
                std::string &reason) {
    RowSource rows{view_row, const_cast<RasterView *>(&image)};
    return encode_png(image.width, image.height, image.channels, rows, file, memory, reason);
}

// Rows of a flattened layer stack, composited into one row buffer as libpng asks for them.
struct FlattenedRows {
    const FlattenPlan *plan;
    uint32_t width;
    std::vector<uint8_t> row;
};

const uint8_t *flattened_row(void *context, uint32_t y) {
    auto *rows = static_cast<FlattenedRows *>(context);
    flatten_row(*rows->plan, rows->width, y, rows->row.data());
    return rows->row.data();
}

} // namespace

std::string raster_problem(const RasterView &r) {
    if (r.channels != 3 && r.channels != 4)
        return std::to_string(r.channels) + "-channel images cannot be saved (RGB or RGBA only)";
    if (r.width == 0 || r.height == 0 || r.width > PNG_UINT_31_MAX || r.height > PNG_UINT_31_MAX)
        return "cannot save an image of " + std::to_string(r.width) + " x " +
               std::to_string(r.height) + " pixels";
    size_t bytes = 0;
    if (!raster_bytes(r.width, r.height, r.channels, bytes) || r.pixels == nullptr ||
        r.size != bytes)
        return "the pixel buffer does not match " + std::to_string(r.width) + " x " +
               std::to_string(r.height) + " x " + std::to_string(r.channels);
    return "";
}

bool encode_png_in_memory(const RasterView &image, std::vector<uint8_t> &memory,
                          std::string &reason) {
    return encode_png(image, nullptr, &memory, reason);
}

bool save_png(const std::string &path, const RasterView &image, std::string &error) {
    std::string problem = raster_problem(image);
    if (!problem.empty()) {
        error = path + ": " + problem;
        return false;
    }
    return write_file_atomic(
        path,
        [&](FILE *file, std::string &reason) { return encode_png(image, file, nullptr, reason); },
        error);
}

bool save_png(const std::string &path, const Raster &image, std::string &error) {
    return save_png(path, RasterView(&image), error);
}

bool save_flattened_png(const std::string &path, const std::vector<OutputLayer> &top_first,
                        uint32_t width, uint32_t height, std::string &error) {
    const FlattenPlan plan = plan_flatten(top_first, width, height);
    // The checks save_png makes of the flattened image, from its shape alone.
    size_t bytes = 0;
    if (width == 0 || height == 0 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX ||
        !raster_bytes(width, height, plan.channels, bytes)) {
        error = path + ": cannot save an image of " + std::to_string(width) + " x " +
                std::to_string(height) + " pixels";
        return false;
    }
    FlattenedRows rows{&plan, width, {}};
    try {
        rows.row.resize(size_t(width) * plan.channels);
    } catch (const std::exception &) {
        error = path + ": not enough memory";
        return false;
    }
    RowSource source{flattened_row, &rows};
    return write_file_atomic(
        path,
        [&](FILE *file, std::string &reason) {
            return encode_png(width, height, plan.channels, source, file, nullptr, reason);
        },
        error);
}

} // namespace vesk::host
