// TIFF writing: RGB or RGBA (straight alpha), 8 or 16 bits a sample, in strips of deflated
// rows with the horizontal predictor. libtiff writes the header and the directory; the strips
// are predicted and deflated here, on several threads, and handed to it whole.
#include "host/base/cores.h"
#include "host/base/file_util.h"
#include "host/image/flatten.h"
#include "host/image/image_files.h"
#include "host/image/parallel_deflate.h"
#include "host/image/png_save.h"
#include "host/image/tiff_glue.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace vesk::host {

namespace {

// Chosen by measuring libtiff's compressions on 24-megapixel images (6000 x 4000 RGB; sizes
// in MB, one thread):
//                        photo          flat graphics   gradients
//   LZW                  89.9  0.76 s   4.4  0.35 s    29.9  0.76 s
//   LZW + predictor      42.8  0.83 s   4.9  0.39 s     1.9  0.34 s
//   deflate 6            69.0  1.08 s   2.1  0.92 s     2.4  0.28 s
//   deflate 1 + pred.    38.2  0.63 s   2.9  0.24 s     2.8  0.25 s
//   deflate 6 + pred.    35.9  1.51 s   1.2  0.54 s     1.1  0.54 s
//   deflate 9 + pred.    35.0  3.82 s   1.0  6.62 s     1.0  9.90 s
// Deflate with the predictor is the smallest on every kind short of level 9, which costs
// three to eighteen times the time for a few per cent; its time is taken off by deflating the
// strips on every core. Every TIFF reader reads it (zstd, smaller still, is not read by many).
constexpr int LEVEL = 6;

// Uncompressed bytes a strip: enough for deflate's window to pay, small enough to share out.
constexpr size_t STRIP_BYTES = 256 * 1024;

struct TiffShape {
    uint32_t width, height, channels, bytes; // bytes a sample: 1 or 2
};

// Replaces each sample of a row by its difference from the same sample of the pixel before.
void predict_row(const TiffShape &s, const uint8_t *row, uint8_t *out) {
    const size_t n = size_t(s.width) * s.channels;
    if (s.bytes == 1) {
        for (size_t i = 0; i < s.channels && i < n; i++)
            out[i] = row[i];
        for (size_t i = s.channels; i < n; i++)
            out[i] = uint8_t(row[i] - row[i - s.channels]);
        return;
    }
    uint16_t before[4] = {};
    for (size_t i = 0; i < n; i++) {
        uint16_t v;
        std::memcpy(&v, row + 2 * i, 2);
        const uint16_t d = i < s.channels ? v : uint16_t(v - before[i % s.channels]);
        before[i % s.channels] = v;
        std::memcpy(out + 2 * i, &d, 2); // in the machine's byte order, which the file declares
    }
}

struct StripEncoder {
    TiffShape shape;
    RowReader rows;
    uint32_t rows_per_strip;
};

bool encode_strip(const StripEncoder &e, uint32_t strip, std::vector<uint8_t> &scratch,
                  std::vector<uint8_t> &out) {
    const size_t row_bytes = size_t(e.shape.width) * e.shape.channels * e.shape.bytes;
    const uint32_t y0 = strip * e.rows_per_strip;
    const uint32_t n = std::min(e.rows_per_strip, e.shape.height - y0);
    try {
        scratch.resize(row_bytes * (n + 1));
        out.resize(compressBound(uLong(row_bytes * n)));
    } catch (const std::exception &) {
        return false;
    }
    uint8_t *source_scratch = scratch.data() + row_bytes * n;
    for (uint32_t r = 0; r < n; r++)
        predict_row(e.shape, e.rows.row(e.rows.context, y0 + r, source_scratch),
                    scratch.data() + row_bytes * r);
    uLongf size = uLongf(out.size());
    if (compress2(out.data(), &size, scratch.data(), uLong(row_bytes * n), LEVEL) != Z_OK)
        return false;
    out.resize(size);
    return true;
}

// Strips deflated on `threads` threads, handed to `write` in order on the calling thread.
// A few strips per thread may wait to be written; no more, so memory stays bounded.
struct StripQueue {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<uint8_t>> strips;
    std::vector<char> ready;
    uint32_t next = 0, written = 0, window = 0;
    bool failed = false;
};

void deflate_worker(const StripEncoder &e, StripQueue &q) {
    std::vector<uint8_t> scratch, out;
    for (;;) {
        uint32_t s;
        {
            std::unique_lock<std::mutex> lock(q.mutex);
            q.changed.wait(lock, [&] {
                return q.failed || q.next >= q.strips.size() || q.next < q.written + q.window;
            });
            if (q.failed || q.next >= q.strips.size())
                return;
            s = q.next++;
        }
        const bool ok = encode_strip(e, s, scratch, out);
        std::lock_guard<std::mutex> lock(q.mutex);
        if (!ok)
            q.failed = true;
        else
            q.strips[s].swap(out);
        q.ready[s] = 1;
        q.changed.notify_all();
    }
}

bool write_strips(TIFF *tif, TiffIo &io, const StripEncoder &e, unsigned threads,
                  const SaveOptions &opt, std::string &reason) {
    const uint32_t count = (e.shape.height + e.rows_per_strip - 1) / e.rows_per_strip;
    StripQueue q;
    try {
        q.strips.resize(count);
        q.ready.assign(count, 0);
    } catch (const std::exception &) {
        reason = "not enough memory";
        return false;
    }
    q.window = std::max(1u, threads) * 2;
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < std::max(1u, threads); t++) {
        try {
            workers.emplace_back(deflate_worker, std::cref(e), std::ref(q));
        } catch (const std::exception &) {
            break;
        }
    }
    bool ok = !workers.empty();
    std::string why = workers.empty() ? "cannot start a thread" : "";
    for (uint32_t s = 0; ok && s < count; s++) {
        std::vector<uint8_t> strip;
        {
            std::unique_lock<std::mutex> lock(q.mutex);
            q.changed.wait(lock, [&] { return q.ready[s] != 0 || q.failed; });
            if (q.failed) {
                ok = false;
                why = "not enough memory";
                break;
            }
            strip.swap(q.strips[s]);
        }
        if (TIFFWriteRawStrip(tif, s, strip.data(), tmsize_t(strip.size())) < 0) {
            ok = false;
            why = tiff_reason(io, "cannot write TIFF");
        }
        {
            std::lock_guard<std::mutex> lock(q.mutex);
            q.written = s + 1;
            if (!ok)
                q.failed = true;
            q.changed.notify_all();
        }
        if (ok && opt.progress)
            opt.progress(std::min<uint64_t>(uint64_t(s + 1) * e.rows_per_strip, e.shape.height),
                         e.shape.height);
    }
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        if (!ok)
            q.failed = true;
        q.changed.notify_all();
    }
    for (std::thread &w : workers)
        w.join();
    if (!ok)
        reason = why;
    return ok;
}

bool encode_tiff(FILE *file, const std::string &path, const TiffShape &shape, RowReader rows,
                 const SaveOptions &opt, std::string &reason) {
    TiffIo io(file);
    // A classic TIFF holds 4 GiB; only images that might not fit in one, even deflated, are
    // written as BigTIFF, which fewer readers take.
    const uint64_t raw = uint64_t(shape.width) * shape.height * shape.channels * shape.bytes;
    TiffHandle h(open_tiff_writer(path, io, raw > (uint64_t(3) << 30)));
    if (h.tif == nullptr) {
        reason = tiff_reason(io, "cannot write TIFF");
        return false;
    }
    const size_t row_bytes = size_t(shape.width) * shape.channels * shape.bytes;
    const uint32_t rows_per_strip =
        uint32_t(std::clamp<size_t>(STRIP_BYTES / row_bytes, 1, shape.height));
    TIFF *tif = h.tif;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, shape.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, shape.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(shape.channels));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(shape.bytes * 8));
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
    if (shape.channels == 4) {
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    const StripEncoder e{shape, rows, rows_per_strip};
    const unsigned threads = or_all_cores(opt.threads);
    if (!write_strips(tif, io, e, threads, opt, reason))
        return false;
    if (TIFFWriteDirectory(tif) != 1) {
        reason = tiff_reason(io, "cannot write TIFF");
        return false;
    }
    return true;
}

std::string shape_problem(const TiffShape &s, size_t size) {
    if (s.channels != 3 && s.channels != 4)
        return std::to_string(s.channels) + "-channel images cannot be saved (RGB or RGBA only)";
    size_t bytes = 0;
    if (s.width == 0 || s.height == 0 || !raster_bytes(s.width, s.height, s.channels, bytes) ||
        bytes > (size_t(1) << 62) / s.bytes)
        return "cannot save an image of " + std::to_string(s.width) + " x " +
               std::to_string(s.height) + " pixels";
    if (size != bytes)
        return "the pixel buffer does not match " + std::to_string(s.width) + " x " +
               std::to_string(s.height) + " x " + std::to_string(s.channels);
    return "";
}

bool save(const std::string &path, const TiffShape &shape, RowReader rows, size_t size,
          const SaveOptions &opt, std::string &error) {
    const std::string problem = shape_problem(shape, size);
    if (!problem.empty()) {
        error = path + ": " + problem;
        return false;
    }
    return write_file_atomic(
        path,
        [&](FILE *file, std::string &reason) {
            return encode_tiff(file, path, shape, rows, opt, reason);
        },
        error);
}

const uint8_t *view_row(const void *context, uint32_t y, uint8_t *) {
    const auto *image = static_cast<const RasterView *>(context);
    return image->pixels + size_t(y) * image->width * image->channels;
}

const uint8_t *samples_row(const void *context, uint32_t y, uint8_t *) {
    const auto *image = static_cast<const DeepRaster *>(context);
    return reinterpret_cast<const uint8_t *>(image->samples.data() +
                                             size_t(y) * image->width * image->channels);
}

// Rows of a 16-bit image made from the flattened 8-bit rows and the samples they were reduced
// from: a pixel that is still the reduction of its samples keeps them; any other is widened.
struct DeepFlattenedRows {
    FlattenedRows eight;
    const DeepRaster *deep;
};

const uint8_t *deep_flattened_row(const void *context, uint32_t y, uint8_t *scratch) {
    const auto *rows = static_cast<const DeepFlattenedRows *>(context);
    const uint32_t c = rows->deep->channels;
    const size_t n = size_t(rows->eight.width) * c;
    // The 8-bit row is made in the second half of the scratch row: each pixel is read before
    // its samples are written, which end where the next pixel begins, at most.
    const uint8_t *eight = flattened_row(&rows->eight, y, scratch + n);
    const uint16_t *deep = rows->deep->samples.data() + y * n;
    deep_samples(eight, deep, n, c,
                 [scratch](size_t i, uint16_t v) { std::memcpy(scratch + 2 * i, &v, 2); });
    return scratch;
}

} // namespace

bool save_tiff(const std::string &path, const RasterView &image, const SaveOptions &opt,
               std::string &error) {
    const TiffShape shape{image.width, image.height, image.channels, 1};
    return save(path, shape, {view_row, &image}, image.pixels != nullptr ? image.size : 0, opt,
                error);
}

bool save_tiff(const std::string &path, const DeepRaster &image, const SaveOptions &opt,
               std::string &error) {
    const TiffShape shape{image.width, image.height, image.channels, 2};
    return save(path, shape, {samples_row, &image}, image.samples.size(), opt, error);
}

bool save_flattened_tiff(const std::string &path, const std::vector<OutputLayer> &top_first,
                         uint32_t width, uint32_t height, const SaveOptions &opt,
                         std::string &error) {
    const FlattenPlan plan = plan_flatten(top_first, width, height);
    const FlattenedRows rows{&plan, width};
    size_t bytes = 0;
    if (!raster_bytes(width, height, plan.channels, bytes))
        bytes = 0;
    const DeepRaster *deep = flattened_deep(plan);
    if (deep_fits(deep, width, height, plan.channels)) {
        const DeepFlattenedRows deep_rows{rows, deep};
        return save(path, TiffShape{width, height, plan.channels, 2},
                    {deep_flattened_row, &deep_rows}, bytes, opt, error);
    }
    return save(path, TiffShape{width, height, plan.channels, 1}, {flattened_row, &rows}, bytes,
                opt, error);
}

} // namespace vesk::host
