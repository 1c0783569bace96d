// TIFF loading over libtiff: RGB with or without alpha, 8 or 16 bits a sample, strips or tiles,
// interleaved or planar, in any compression libtiff decodes. The strips or tiles are decoded on
// several threads, each through a libtiff handle of its own over the one open descriptor.
#include "host/base/cores.h"
#include "host/image/image_files.h"
#include "host/image/tiff_glue.h"

#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vesk::host {

namespace {

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0)
            ::close(fd);
    }
};

// How the file's samples map onto the pixels returned.
struct TiffLayout {
    uint32_t width = 0, height = 0;
    uint32_t spp = 0;      // samples a pixel in the file
    uint32_t bytes = 1;    // a sample: 1 or 2
    uint32_t channels = 3; // returned: 3, or 4 with the file's first extra sample as alpha
    bool planar = false;
    bool associated = false; // alpha premultiplied into the colours
    bool tiled = false;
    bool ycbcr_jpeg = false;           // JPEG-compressed YCbCr, which libtiff turns into RGB
    uint32_t block_w = 0, block_h = 0; // a tile, or a strip of the image's width
    uint32_t across = 1, blocks = 0;   // blocks in a row of blocks, and in one plane
};

// An unsigned libtiff field, or `fallback` when the file has none.
uint32_t field_u16(TIFF *tif, ttag_t tag, uint32_t fallback) {
    uint16_t v = 0;
    return TIFFGetFieldDefaulted(tif, tag, &v) == 1 ? v : fallback;
}

// What the file holds, checked against what the filter takes; "" when it can be read.
std::string read_layout(TIFF *tif, TiffLayout &l, std::vector<std::string> &notes) {
    if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width) != 1 ||
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.height) != 1 || l.width == 0 || l.height == 0)
        return "damaged TIFF header: no image size";
    uint16_t photometric = 0;
    if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 1)
        return "damaged TIFF header: no colour model";
    const uint32_t compression = field_u16(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    switch (photometric) {
    case PHOTOMETRIC_RGB: break;
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
        return "grey images are not supported: the filter works on RGB images";
    case PHOTOMETRIC_PALETTE:
        return "indexed-colour TIFF images are not supported: the filter works on RGB images";
    case PHOTOMETRIC_SEPARATED:
        return "CMYK images are not supported: the filter works on RGB images";
    case PHOTOMETRIC_YCBCR:
        if (compression == COMPRESSION_JPEG) {
            l.ycbcr_jpeg = true;
            break;
        }
        return "YCbCr TIFF images are supported only when JPEG-compressed";
    default:
        return "TIFF colour model " + std::to_string(photometric) +
               " is not supported: the filter works on RGB images";
    }
    if (TIFFIsCODECConfigured(uint16_t(compression)) == 0)
        return "TIFF compression " + std::to_string(compression) + " is not supported";
    const uint32_t format = field_u16(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    if (format != SAMPLEFORMAT_UINT)
        return "TIFF samples that are not unsigned integers are not supported";
    const uint32_t bits = field_u16(tif, TIFFTAG_BITSPERSAMPLE, 1);
    if (bits != 8 && bits != 16)
        return std::to_string(bits) + "-bit TIFF samples are not supported (8 or 16 bits)";
    l.bytes = bits / 8;
    l.spp = field_u16(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    if (l.spp < 3)
        return "damaged TIFF header: " + std::to_string(l.spp) + " samples for an RGB pixel";
    if (l.ycbcr_jpeg && (l.spp != 3 || l.bytes != 1))
        return "unsupported JPEG-compressed TIFF layout";
    l.planar = field_u16(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == PLANARCONFIG_SEPARATE;

    uint16_t extra_count = 0;
    uint16_t *extra = nullptr;
    if (l.spp > 3 && TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) == 1 &&
        extra_count > 0 && extra != nullptr) {
        if (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA ||
            (extra[0] == EXTRASAMPLE_UNSPECIFIED && l.spp == 4))
            l.channels = 4;
        l.associated = extra[0] == EXTRASAMPLE_ASSOCALPHA;
    } else if (l.spp == 4) {
        l.channels = 4; // a fourth sample with no word on what it is: alpha, as writers mean it
    }
    if (l.spp > l.channels)
        notes.push_back(std::to_string(l.spp - l.channels) + " extra TIFF channels ignored");
    if (l.associated)
        notes.push_back("premultiplied alpha converted to straight alpha");
    if (field_u16(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) != ORIENTATION_TOPLEFT)
        notes.push_back("TIFF orientation tag ignored: rows read top to bottom as stored");
    if (TIFFLastDirectory(tif) == 0)
        notes.push_back("only the first image of the TIFF file is read");

    l.tiled = TIFFIsTiled(tif) != 0;
    if (l.tiled) {
        if (TIFFGetField(tif, TIFFTAG_TILEWIDTH, &l.block_w) != 1 ||
            TIFFGetField(tif, TIFFTAG_TILELENGTH, &l.block_h) != 1 || l.block_w == 0 ||
            l.block_h == 0)
            return "damaged TIFF header: no tile size";
        // Tiles may overhang the image, but not by more than their rounding to 16 asks for.
        const uint64_t round_w = (uint64_t(l.width) + 15) / 16 * 16;
        const uint64_t round_h = (uint64_t(l.height) + 15) / 16 * 16;
        if (uint64_t(l.block_w) * l.block_h > std::max<uint64_t>(1u << 20, round_w * round_h))
            return "damaged TIFF header: tiles of " + std::to_string(l.block_w) + " x " +
                   std::to_string(l.block_h) + " pixels for a smaller image";
        l.across = uint32_t((uint64_t(l.width) + l.block_w - 1) / l.block_w);
        const uint64_t down = (uint64_t(l.height) + l.block_h - 1) / l.block_h;
        l.blocks = uint32_t(std::min<uint64_t>(uint64_t(l.across) * down, UINT32_MAX));
    } else {
        uint32_t rows = l.height;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
        l.block_w = l.width;
        l.block_h = std::clamp<uint32_t>(rows, 1, l.height);
        l.blocks = (l.height + l.block_h - 1) / l.block_h;
    }
    return "";
}

// Everything the decoding threads share.
struct TiffJob {
    const TiffLayout *layout;
    uint8_t *pixels;   // width x height x channels, 8 bits
    uint16_t *samples; // the same at 16 bits, or null
    std::atomic<uint32_t> next{0};
    std::atomic<uint32_t> finished{0}; // blocks decoded, by every thread
    std::atomic<bool> failed{false};
    // The calling thread's alone: LoadOptions::progress, and the count it was last told.
    const std::function<void(uint64_t, uint64_t)> *progress = nullptr;
    uint32_t told = 0;
    std::mutex mutex;
    std::string reason; // the first failure
};

void fail_job(TiffJob &job, const std::string &reason) {
    std::lock_guard<std::mutex> lock(job.mutex);
    if (!job.failed.exchange(true))
        job.reason = reason;
}

// Copies a decoded block into the image: samples picked, alpha made straight, 16 bits reduced.
void convert_block(const TiffLayout &l, const uint8_t *const planes[4], uint32_t x0, uint32_t y0,
                   uint32_t cols, uint32_t rows, uint8_t *pixels, uint16_t *samples) {
    const uint32_t ch = l.channels;
    const uint32_t max = l.bytes == 1 ? 255 : 65535;
    const size_t pixel_step = l.planar ? l.bytes : size_t(l.spp) * l.bytes;
    for (uint32_t r = 0; r < rows; r++) {
        const size_t in_row = size_t(r) * l.block_w * pixel_step;
        const size_t out_row = (size_t(y0 + r) * l.width + x0) * ch;
        for (uint32_t c = 0; c < cols; c++) {
            uint32_t v[4] = {0, 0, 0, 0};
            for (uint32_t s = 0; s < ch; s++) {
                const uint8_t *p = l.planar ? planes[s] + in_row + size_t(c) * l.bytes
                                            : planes[0] + in_row + c * pixel_step + s * l.bytes;
                if (l.bytes == 1) {
                    v[s] = *p;
                } else {
                    uint16_t w;
                    std::memcpy(&w, p, 2);
                    v[s] = w;
                }
            }
            if (l.associated && v[3] != 0 && v[3] != max)
                for (uint32_t s = 0; s < 3; s++)
                    v[s] = std::min(max, (v[s] * max + v[3] / 2) / v[3]);
            const size_t at = out_row + size_t(c) * ch;
            for (uint32_t s = 0; s < ch; s++)
                pixels[at + s] = l.bytes == 1 ? uint8_t(v[s]) : reduce_16_to_8(uint16_t(v[s]));
            if (samples != nullptr)
                for (uint32_t s = 0; s < ch; s++)
                    samples[at + s] = uint16_t(v[s]);
        }
    }
}

// Whether a block's decoded bytes are already the image's: strips of 8-bit samples, no more
// than the pixels hold, colours straight.
bool decodes_in_place(const TiffLayout &l, bool keep_samples) {
    return !l.tiled && !l.planar && l.bytes == 1 && l.spp == l.channels && !l.associated &&
           !keep_samples;
}

// Tells the progress the blocks finished, when more than it was last told.
void tell_progress(TiffJob &job, uint32_t finished) {
    if (job.progress != nullptr && *job.progress && finished > job.told) {
        job.told = finished;
        (*job.progress)(finished, job.layout->blocks);
    }
}

// A block's pixels, in the image's rows and columns (from 0, as a position in the image).
std::string block_place(const TiffLayout &l, uint32_t plane, uint32_t x0, uint32_t y0,
                        uint32_t cols, uint32_t rows) {
    static const char *const samples[] = {"red", "green", "blue", "alpha"};
    std::string place =
        l.planar ? "the " + std::string(samples[std::min(plane, 3u)]) + " samples of " : "";
    place += "rows " + std::to_string(y0) + " to " + std::to_string(y0 + rows - 1);
    if (l.tiled)
        place += ", columns " + std::to_string(x0) + " to " + std::to_string(x0 + cols - 1);
    return place;
}

// Why a block could not be read. A block read whole has no row for libtiff to tell, and it
// says 4294967295: its place is said instead, and a block whose data the file does not hold
// whole is said to be cut short.
std::string block_failure(TIFF *tif, const TiffIo &io, uint32_t strile, const std::string &place) {
    const uint64_t offset = TIFFGetStrileOffset(tif, strile);
    const uint64_t count = TIFFGetStrileByteCount(tif, strile);
    if (io.sys_errno == 0 && (offset > io.size || count > io.size - offset))
        return "damaged TIFF data: the data of " + place +
               " runs past the end of the file (the file is cut short or damaged)";
    std::string reason = tiff_reason(io, "damaged TIFF data in " + place);
    for (const char *unknown : {" at scanline 4294967295", " at row 4294967295"})
        if (size_t at = reason.find(unknown); at != std::string::npos)
            reason.erase(at, std::strlen(unknown));
    return reason;
}

void decode_blocks(TIFF *tif, TiffIo &io, TiffJob &job, bool calling_thread) {
    const TiffLayout &l = *job.layout;
    const uint32_t used = l.planar ? l.channels : 1;
    const size_t row_bytes = size_t(l.block_w) * (l.planar ? 1 : l.spp) * l.bytes;
    const bool in_place = decodes_in_place(l, job.samples != nullptr);
    std::vector<uint8_t> buffers[4];
    for (uint32_t b; !job.failed && (b = job.next.fetch_add(1)) < l.blocks;) {
        const uint32_t x0 = (b % l.across) * l.block_w;
        const uint32_t y0 = (b / l.across) * l.block_h;
        const uint32_t cols = std::min(l.block_w, l.width - x0);
        const uint32_t rows = std::min(l.block_h, l.height - y0);
        const size_t size = row_bytes * (l.tiled ? l.block_h : rows);
        const uint8_t *planes[4] = {};
        for (uint32_t p = 0; p < used; p++) {
            uint8_t *to = nullptr;
            if (in_place) {
                to = job.pixels + size_t(y0) * l.width * l.channels;
            } else {
                try {
                    buffers[p].resize(size);
                } catch (const std::exception &) {
                    return fail_job(job, "not enough memory for a TIFF block");
                }
                to = buffers[p].data();
            }
            const uint32_t strile = l.tiled ? TIFFComputeTile(tif, x0, y0, 0, uint16_t(p))
                                            : TIFFComputeStrip(tif, y0, uint16_t(p));
            const tmsize_t got = l.tiled ? TIFFReadEncodedTile(tif, strile, to, tmsize_t(size))
                                         : TIFFReadEncodedStrip(tif, strile, to, tmsize_t(size));
            if (got != tmsize_t(size))
                return fail_job(
                    job, block_failure(tif, io, strile, block_place(l, p, x0, y0, cols, rows)));
            planes[p] = to;
        }
        if (!in_place)
            convert_block(l, planes, x0, y0, cols, rows, job.pixels, job.samples);
        const uint32_t finished = job.finished.fetch_add(1) + 1;
        if (calling_thread)
            tell_progress(job, finished);
    }
}

// The file opened and looked at before libtiff reads it: the reason it cannot be, else "".
std::string open_file(const std::string &path, FdCloser &file, struct stat &st) {
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0)
        return std::strerror(errno);
    if (::fstat(file.fd, &st) != 0)
        return std::strerror(errno);
    if (S_ISDIR(st.st_mode))
        return "is a directory";
    if (st.st_size == 0)
        return "empty file";
    return {};
}

// The libtiff handles over the one open descriptor, each with the TiffIo it reads through
// (whose address libtiff keeps). The first reads the header; the others are opened once it
// has passed. A handle that failed to open stays, null, after the TiffIo that says why.
struct TiffReaders {
    const std::string &path;
    int fd;
    uint64_t size;
    std::vector<std::unique_ptr<TiffIo>> ios;
    std::vector<TiffHandle> handles; // closed before their TiffIo goes

    TIFF *open() {
        ios.push_back(std::make_unique<TiffIo>(fd, size));
        handles.emplace_back(open_tiff_reader(path, *ios.back()));
        return handles.back().tif;
    }
};

// The image checked against the pixel limit and this computer's memory (bytes: its pixels'),
// libtiff told to give JPEG-compressed YCbCr as RGB, and libtiff's blocks checked against the
// layout's; the reason when they fail, else "".
std::string check_blocks(TIFF *tif, const TiffLayout &layout, const LoadOptions &opt,
                         size_t &bytes) {
    const uint64_t pixels = uint64_t(layout.width) * layout.height;
    if (pixels > opt.max_pixels)
        return std::to_string(layout.width) + " x " + std::to_string(layout.height) +
               " pixels exceeds the limit of " + std::to_string(opt.max_pixels) +
               " pixels (raise it with --max-pixels)";
    if (!raster_bytes(layout.width, layout.height, layout.channels, bytes))
        return "image too large for this computer";
    if (layout.ycbcr_jpeg)
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    // Our block sizes are libtiff's, or the file says more than we understand of it.
    const uint64_t row_bytes =
        uint64_t(layout.block_w) * (layout.planar ? 1 : layout.spp) * layout.bytes;
    if ((layout.tiled ? TIFFTileRowSize64(tif) : TIFFScanlineSize64(tif)) != row_bytes)
        return "unsupported TIFF layout";
    const uint32_t planes = layout.planar ? layout.spp : 1;
    const uint64_t listed =
        layout.tiled ? TIFFNumberOfTiles(tif) : uint64_t(TIFFNumberOfStrips(tif));
    if (listed < uint64_t(layout.blocks) * planes)
        return "damaged TIFF header: fewer strips or tiles than the image needs";
    return {};
}

// The memory the pixels are decoded into, from storage, and the 16-bit samples when they are
// kept; null when there is not enough of it.
uint8_t *take_memory(const PixelStorage &storage, const TiffLayout &layout, bool keep, size_t bytes,
                     std::vector<uint16_t> &samples) {
    try {
        if (keep)
            samples.assign(bytes, 0);
        return storage(layout.width, layout.height, layout.channels);
    } catch (const std::exception &) {
        return nullptr;
    }
}

// Every block decoded: on this thread through the first handle, and on as many more (up to
// opt.threads, 64 at most) as handles and threads can be had; the calling thread alone tells
// the progress.
void decode_image(TiffReaders &readers, TiffJob &job, const LoadOptions &opt) {
    const TiffLayout &layout = *job.layout;
    const unsigned want = or_all_cores(opt.threads);
    const unsigned threads = std::clamp<unsigned>(std::min<uint64_t>(want, layout.blocks), 1, 64);
    for (unsigned t = 1; t < threads; t++) {
        TIFF *more = readers.open();
        if (more == nullptr)
            break; // the handles opened so far share the work
        if (layout.ycbcr_jpeg)
            TIFFSetField(more, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    std::vector<std::thread> workers;
    for (size_t t = 1; t < readers.handles.size() && readers.handles[t].tif != nullptr; t++) {
        try {
            workers.emplace_back(decode_blocks, readers.handles[t].tif, std::ref(*readers.ios[t]),
                                 std::ref(job), false);
        } catch (const std::exception &) {
            break; // fewer threads, the same pixels
        }
    }
    job.progress = &opt.progress;
    decode_blocks(readers.handles[0].tif, *readers.ios[0], job, true);
    for (std::thread &w : workers)
        w.join();
}

bool load_tiff(const std::string &path, const LoadOptions &opt, const PixelStorage &storage,
               RasterView &out, ImageExtras *extras, std::vector<std::string> &warnings,
               std::string &error) {
    auto fail = [&](const std::string &reason) {
        error = path + ": " + reason;
        return false;
    };
    FdCloser file{-1};
    struct stat st;
    if (const std::string reason = open_file(path, file, st); !reason.empty())
        return fail(reason);

    TiffReaders readers{path, file.fd, uint64_t(st.st_size), {}, {}};
    readers.handles.reserve(64);
    TIFF *tif = readers.open();
    if (tif == nullptr)
        return fail(tiff_reason(*readers.ios[0], sniff_image_format(path) == ImageFormat::Tiff
                                                     ? "damaged TIFF header"
                                                     : "not a TIFF file"));
    TiffLayout layout;
    std::vector<std::string> notes;
    size_t bytes = 0;
    if (const std::string reason = read_layout(tif, layout, notes); !reason.empty())
        return fail(reason);
    if (const std::string reason = check_blocks(tif, layout, opt, bytes); !reason.empty())
        return fail(reason);

    const bool keep = layout.bytes == 2 && extras != nullptr && opt.keep_16_bit;
    std::vector<uint16_t> samples;
    uint8_t *pixels_at = take_memory(storage, layout, keep, bytes, samples);
    if (pixels_at == nullptr)
        return fail("not enough memory for " + std::to_string(layout.width) + " x " +
                    std::to_string(layout.height) + " pixels");

    TiffJob job;
    job.layout = &layout;
    job.pixels = pixels_at;
    job.samples = keep ? samples.data() : nullptr;
    decode_image(readers, job, opt);
    if (job.failed)
        return fail(job.reason);
    tell_progress(job, layout.blocks); // the last blocks the other threads finished

    if (keep)
        extras->deep = {layout.width, layout.height, layout.channels, std::move(samples)};
    for (const std::string &note : notes)
        warnings.push_back(path + ": " + note);
    if (layout.bytes == 2 && !keep)
        warnings.push_back(path + ": 16-bit channels reduced to 8 bits");
    out = RasterView(layout.width, layout.height, layout.channels, pixels_at, bytes);
    return true;
}

} // namespace

bool load_tiff_into(const std::string &path, const LoadOptions &opt, const PixelStorage &storage,
                    RasterView &out, std::vector<std::string> &warnings, std::string &error) {
    return load_tiff(path, opt, storage, out, nullptr, warnings, error);
}

bool load_tiff_into(const std::string &path, const LoadOptions &opt, const PixelStorage &storage,
                    RasterView &out, ImageExtras &extras, std::vector<std::string> &warnings,
                    std::string &error) {
    return load_tiff(path, opt, storage, out, &extras, warnings, error);
}

} // namespace vesk::host
