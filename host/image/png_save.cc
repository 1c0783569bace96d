// PNG writing: whole images, layer stacks flattened row by row as they are encoded, and PNGs in
// memory for the OpenRaster writer; 16-bit when the image has the samples it was reduced from.
// The chunks are written here, the input's metadata among them; the image data is filtered and
// deflated in bands on several threads (parallel_deflate.h).
#include "host/image/png_save.h"

#include "host/base/cores.h"
#include "host/base/file_util.h"
#include "host/image/flatten.h"

#include <isa-l/crc.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace vesk::host {

namespace {

// How every PNG is compressed, measured by bench/png_choices.cc on 24-megapixel images of six
// kinds of content. libpng's defaults (level 6, Z_FILTERED, the filter chosen per row) keep
// every kind small but take 0.7 s on a photograph even on 15 threads; Z_RLE is ten times
// faster there and no larger, but 2.5 to 11 times larger on gradients, tiled patterns and
// flat graphics; levels 1 to 5 are 1.1 to 3 times larger on some kind. So each band takes
// libpng's settings unless a cheaper way does as well on a sample of its rows (Z_RLE on
// photographs, ISA-L on noise: see parallel_deflate.cc): 0.99 to 1.01 times libpng's size on
// every kind, at 6000 x 4000 and at 12000 x 8000.
constexpr DeflateChoice PNG_CHOICE{6, Z_FILTERED, RowFilter::Adaptive, true};

constexpr size_t MAX_CHUNK = 1u << 30; // PNG allows 2^31 - 1 bytes a chunk

// Where the bytes go: a file, or the end of a buffer.
struct Output {
    FILE *file = nullptr;
    std::vector<uint8_t> *memory = nullptr;
    int sys_errno = 0; // of the failed write, ENOMEM when the buffer could not grow
};

bool put(Output &o, const uint8_t *data, size_t size) {
    if (o.file != nullptr) {
        if (std::fwrite(data, 1, size, o.file) == size)
            return true;
        o.sys_errno = errno != 0 ? errno : EIO;
        return false;
    }
    try {
        o.memory->insert(o.memory->end(), data, data + size);
        return true;
    } catch (...) {
        o.sys_errno = ENOMEM;
        return false;
    }
}

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

bool put_chunk(Output &o, const char *type, const uint8_t *data, size_t size) {
    uint8_t head[8], tail[4];
    put_be32(head, uint32_t(size));
    std::memcpy(head + 4, type, 4);
    // ISA-L's CRC, as the loader's: the faster of the two over megabytes of image data.
    uint32_t crc = crc32_gzip_refl(0, head + 4, 4);
    if (size != 0)
        crc = crc32_gzip_refl(crc, data, size);
    put_be32(tail, uint32_t(crc));
    return put(o, head, 8) && (size == 0 || put(o, data, size)) && put(o, tail, 4);
}

// A chunk of the input as this output holds it: a background colour at the output's depth, a
// modification time that is now.
std::vector<uint8_t> chunk_for_output(const PngChunk &c, unsigned depth) {
    if (c.type == "bKGD" && c.data.size() == 6 && depth == 8) {
        std::vector<uint8_t> d(6, 0);
        for (int i = 0; i < 3; i++)
            d[2 * i + 1] = reduce_16_to_8(uint16_t(c.data[2 * i] << 8 | c.data[2 * i + 1]));
        return d;
    }
    if (c.type == "tIME") {
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        if (gmtime_r(&now, &utc) == nullptr)
            return c.data;
        const int year = utc.tm_year + 1900;
        return {uint8_t(year >> 8),
                uint8_t(year),
                uint8_t(utc.tm_mon + 1),
                uint8_t(utc.tm_mday),
                uint8_t(utc.tm_hour),
                uint8_t(utc.tm_min),
                uint8_t(std::min(utc.tm_sec, 60))};
    }
    return c.data;
}

// The input's chunks that go before the image data, or after it.
bool put_chunks(Output &out, const std::vector<PngChunk> *chunks, bool after_image,
                unsigned depth) {
    if (chunks == nullptr)
        return true;
    for (const PngChunk &c : *chunks) {
        if (c.after_image != after_image || c.type.size() != 4)
            continue;
        const std::vector<uint8_t> data = chunk_for_output(c, depth);
        if (!put_chunk(out, c.type.c_str(), data.data(), data.size()))
            return false;
    }
    return true;
}

// Encodes a width x height image of the given channels and bits a sample (8 or 16), whose
// rows `rows` hands out, with the chunks opt names.
bool encode_png(uint32_t width, uint32_t height, uint32_t channels, unsigned depth, RowReader rows,
                const SaveOptions &opt, Output &out, std::string &reason) {
    static const uint8_t SIGNATURE[8] = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
    uint8_t ihdr[13];
    put_be32(ihdr, width);
    put_be32(ihdr + 4, height);
    ihdr[8] = uint8_t(depth);
    ihdr[9] = channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
    ihdr[10] = ihdr[11] = ihdr[12] = 0; // deflate, filter method 0, not interlaced
    bool written = put(out, SIGNATURE, sizeof SIGNATURE) && put_chunk(out, "IHDR", ihdr, 13) &&
                   put_chunks(out, opt.chunks, false, depth);

    DeflateJob job;
    job.width = width;
    job.height = height;
    job.channels = channels * depth / 8; // bytes a pixel
    job.rows = rows;
    job.choice = PNG_CHOICE;
    job.threads = or_all_cores(opt.threads);
    DeflateResult result = DeflateResult::SinkFailed;
    if (written)
        result = deflate_rows(job, [&](const uint8_t *data, size_t size, uint32_t rows_done) {
            for (size_t at = 0; at < size; at += MAX_CHUNK)
                if (!put_chunk(out, "IDAT", data + at, std::min(size - at, MAX_CHUNK)))
                    return false;
            if (opt.progress)
                opt.progress(rows_done, height);
            return true;
        });
    if (result == DeflateResult::Ok && put_chunks(out, opt.chunks, true, depth) &&
        put_chunk(out, "IEND", nullptr, 0))
        return true;
    if (result == DeflateResult::NoMemory || out.sys_errno == ENOMEM)
        reason = "not enough memory";
    else if (result == DeflateResult::ZlibFailed)
        reason = "cannot encode PNG: deflate failed";
    else
        reason = "cannot write file: " + std::string(std::strerror(out.sys_errno));
    return false;
}

const uint8_t *view_row(const void *context, uint32_t y, uint8_t *) {
    const auto *image = static_cast<const RasterView *>(context);
    return image->pixels + size_t(y) * image->width * image->channels;
}

// Rows of a 16-bit PNG made from 8-bit rows and the samples they were reduced from.
struct DeepRows {
    RowReader eight;
    const DeepRaster *deep;
    uint32_t width, channels;
};

const uint8_t *deep_row(const void *context, uint32_t y, uint8_t *scratch) {
    const auto *rows = static_cast<const DeepRows *>(context);
    const uint32_t c = rows->channels;
    const size_t n = size_t(rows->width) * c;
    // The 8-bit row may be made in the second half of the scratch row: each pixel is read
    // before its 16-bit samples are written, which end where the next pixel begins, at most.
    const uint8_t *eight = rows->eight.row(rows->eight.context, y, scratch + n);
    const uint16_t *deep = rows->deep->samples.data() + y * n;
    deep_samples(eight, deep, n, c, [scratch](size_t i, uint16_t v) {
        scratch[2 * i] = uint8_t(v >> 8); // PNG samples are big-endian
        scratch[2 * i + 1] = uint8_t(v);
    });
    return scratch;
}

// 8-bit rows, or 16-bit ones when deep holds their samples.
bool encode_rows(uint32_t width, uint32_t height, uint32_t channels, RowReader rows,
                 const DeepRaster *deep, const SaveOptions &opt, Output &out, std::string &reason) {
    if (!deep_fits(deep, width, height, channels))
        return encode_png(width, height, channels, 8, rows, opt, out, reason);
    const DeepRows deep_rows{rows, deep, width, channels};
    return encode_png(width, height, channels, 16, {deep_row, &deep_rows}, opt, out, reason);
}

bool encode_png(const RasterView &image, const DeepRaster *deep, const SaveOptions &opt,
                Output &out, std::string &reason) {
    return encode_rows(image.width, image.height, image.channels, {view_row, &image}, deep, opt,
                       out, reason);
}

} // namespace

DeflateChoice png_deflate_choice() {
    return PNG_CHOICE;
}

bool deep_fits(const DeepRaster *deep, uint32_t width, uint32_t height, uint32_t channels) {
    return deep != nullptr && deep->width == width && deep->height == height &&
           deep->channels == channels && (channels == 3 || channels == 4) &&
           deep->samples.size() == size_t(width) * height * channels;
}

const DeepRaster *flattened_deep(const FlattenPlan &plan) {
    return plan.starts_with_bottom ? plan.bottom_up[0]->deep : nullptr;
}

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

bool encode_png_in_memory(const RasterView &image, const DeepRaster *deep, const SaveOptions &opt,
                          std::vector<uint8_t> &memory, std::string &reason) {
    Output out;
    out.memory = &memory;
    return encode_png(image, deep, opt, out, reason);
}

bool encode_png_in_memory(const RasterView &image, const SaveOptions &opt,
                          std::vector<uint8_t> &memory, std::string &reason) {
    return encode_png_in_memory(image, nullptr, opt, memory, reason);
}

bool encode_png_in_memory(const RasterView &image, std::vector<uint8_t> &memory,
                          std::string &reason) {
    return encode_png_in_memory(image, SaveOptions{}, memory, reason);
}

bool save_png(const std::string &path, const RasterView &image, const SaveOptions &opt,
              std::string &error) {
    std::string problem = raster_problem(image);
    if (!problem.empty()) {
        error = path + ": " + problem;
        return false;
    }
    return write_file_atomic(
        path,
        [&](FILE *file, std::string &reason) {
            Output out;
            out.file = file;
            return encode_png(image, nullptr, opt, out, reason);
        },
        error);
}

bool save_png(const std::string &path, const RasterView &image, std::string &error) {
    return save_png(path, image, SaveOptions{}, error);
}

bool save_png(const std::string &path, const Raster &image, std::string &error) {
    return save_png(path, RasterView(&image), SaveOptions{}, error);
}

bool save_flattened_png(const std::string &path, const std::vector<OutputLayer> &top_first,
                        uint32_t width, uint32_t height, const SaveOptions &opt,
                        std::string &error) {
    const FlattenPlan plan = plan_flatten(top_first, width, height);
    // The checks save_png makes of the flattened image, from its shape alone.
    size_t bytes = 0;
    if (width == 0 || height == 0 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX ||
        !raster_bytes(width, height, plan.channels, bytes)) {
        error = path + ": cannot save an image of " + std::to_string(width) + " x " +
                std::to_string(height) + " pixels";
        return false;
    }
    const FlattenedRows rows{&plan, width};
    return write_file_atomic(
        path,
        [&](FILE *file, std::string &reason) {
            Output out;
            out.file = file;
            return encode_rows(width, height, plan.channels, {flattened_row, &rows},
                               flattened_deep(plan), opt, out, reason);
        },
        error);
}

bool save_flattened_png(const std::string &path, const std::vector<OutputLayer> &top_first,
                        uint32_t width, uint32_t height, std::string &error) {
    return save_flattened_png(path, top_first, width, height, SaveOptions{}, error);
}

} // namespace vesk::host
