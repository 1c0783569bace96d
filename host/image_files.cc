// PNG reading and writing over libpng, OpenRaster writing over libzip, the layer flattening and
// the thumbnail. Read top to bottom: libpng glue, loading, flattening, the atomic writer,
// PNG saving, OpenRaster saving.
#include "host/image_files.h"

#include "host/file_util.h"

#include <png.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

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
constexpr uint32_t THUMBNAIL_SIDE = 256;

std::string os_reason(int err) {
    return std::strerror(err);
}

// ---- libpng glue ----------------------------------------------------------------------------

// Shared with libpng's callbacks. Plain data only: libpng leaves its frames by longjmp.
struct PngIo {
    FILE *file;                   // the file read or written, or
    std::vector<uint8_t> *memory; // the buffer written into
    int sys_errno;                // errno of a failed read or write, else 0
    bool truncated;               // the input ended early
    char message[200];            // libpng's first error
    char warning[200];            // libpng's last warning
};

[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
    auto *io = static_cast<PngIo *>(png_get_error_ptr(png));
    if (io->message[0] == 0)
        std::snprintf(io->message, sizeof io->message, "%s", message);
    png_longjmp(png, 1);
}

// Warnings are kept, not printed: the last one explains a refused IHDR.
void on_png_warning(png_structp png, png_const_charp message) {
    auto *io = static_cast<PngIo *>(png_get_error_ptr(png));
    std::snprintf(io->warning, sizeof io->warning, "%s", message);
}

void on_png_read(png_structp png, png_bytep data, size_t size) {
    auto *io = static_cast<PngIo *>(png_get_io_ptr(png));
    if (std::fread(data, 1, size, io->file) == size)
        return;
    if (std::ferror(io->file))
        io->sys_errno = errno != 0 ? errno : EIO;
    else
        io->truncated = true;
    png_error(png, "read failed");
}

bool append_bytes(std::vector<uint8_t> &to, const uint8_t *data, size_t size) noexcept {
    try {
        to.insert(to.end(), data, data + size);
        return true;
    } catch (...) {
        return false;
    }
}

void on_png_write(png_structp png, png_bytep data, size_t size) {
    auto *io = static_cast<PngIo *>(png_get_io_ptr(png));
    if (io->file != nullptr) {
        if (std::fwrite(data, 1, size, io->file) == size)
            return;
        io->sys_errno = errno != 0 ? errno : EIO;
    } else {
        if (append_bytes(*io->memory, data, size))
            return;
        io->sys_errno = ENOMEM;
    }
    png_error(png, "write failed");
}

void on_png_flush(png_structp) {}

struct PngReadHandle {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngReadHandle() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

struct PngWriteHandle {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngWriteHandle() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// The calls into libpng that can fail. libpng reports a failure by a longjmp back to the setjmp
// in these functions, so they hold nothing that needs a destructor and change no local after
// setjmp; the C++ objects live in their callers, whose frames the jump does not cross.
int png_read_header_c(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png)))
        return -1;
    png_read_info(png, info);
    return 0;
}

int png_read_transforms_c(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png)))
        return -1;
    if (png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_tRNS_to_alpha(png);
    if (png_get_bit_depth(png, info) == 16)
        png_set_scale_16(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return 0;
}

int png_read_pixels_c(png_structp png, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png)))
        return -1;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    return 0;
}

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

std::string lower_first(std::string s) {
    // "Image width is zero" reads better mid-sentence; chunk names such as "IDAT" stay.
    if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
        std::islower(static_cast<unsigned char>(s[1])))
        s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

// Turns what libpng reported into the reason of a "PATH: reason" line.
std::string png_read_reason(const PngIo &io) {
    if (io.truncated)
        return "truncated PNG data";
    if (io.sys_errno != 0)
        return "cannot read file: " + os_reason(io.sys_errno);
    std::string message = io.message;
    // libpng puts the chunk's name first, "IHDR: CRC error", and a name that is not four
    // letters as "[D7]..."; such a name means nothing to a user and is dropped.
    std::string chunk;
    const size_t colon = message.find(": ");
    if (colon != std::string::npos && colon >= 4 && message.find(' ') > colon) {
        chunk = message.substr(0, colon);
        message.erase(0, colon + 2);
        const bool letters =
            chunk.size() == 4 && std::all_of(chunk.begin(), chunk.end(), [](char c) {
                return std::isalpha(static_cast<unsigned char>(c));
            });
        if (!letters)
            chunk.clear();
    }
    const std::string tag = " (libpng)"; // in some of its zlib messages
    if (message.size() > tag.size() && message.ends_with(tag))
        message.resize(message.size() - tag.size());
    if (message == "CRC error")
        return "PNG checksum error in " + (chunk.empty() ? std::string("a chunk") : chunk);
    if (message == "Invalid IHDR data" && io.warning[0] != 0)
        return "damaged PNG header: " + lower_first(io.warning);
    return "damaged PNG data" + (chunk.empty() ? std::string() : " in " + chunk) + ": " +
           lower_first(message);
}

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// ---- rasters --------------------------------------------------------------------------------

// Bytes of a width x height x channels raster; false when that does not fit in memory sizes.
bool raster_bytes(uint64_t width, uint64_t height, uint64_t channels, size_t &bytes) {
    if (width != 0 && height > UINT64_MAX / width)
        return false;
    uint64_t pixels = width * height;
    if (channels != 0 && pixels > UINT64_MAX / channels)
        return false;
    uint64_t total = pixels * channels;
    if (total > SIZE_MAX || total > std::vector<uint8_t>().max_size())
        return false;
    bytes = static_cast<size_t>(total);
    return true;
}

// Why a raster cannot be written as a PNG, or "" when it can.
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

bool layer_fits(const OutputLayer &layer, uint32_t width, uint32_t height) {
    const RasterView &r = layer.raster;
    return r.pixels != nullptr && r.width == width && r.height == height &&
           (r.channels == 3 || r.channels == 4) && r.size == size_t(width) * height * r.channels;
}

} // namespace

// ---- loading --------------------------------------------------------------------------------

bool load_png_into(const std::string &path, const LoadOptions &opt, const PixelStorage &storage,
                   RasterView &out, std::vector<std::string> &warnings, std::string &error) {
    auto fail = [&](const std::string &reason) {
        error = path + ": " + reason;
        return false;
    };
    FilePtr file(std::fopen(path.c_str(), "rbe"));
    if (!file)
        return fail(os_reason(errno));
    struct stat st;
    if (::fstat(::fileno(file.get()), &st) == 0 && S_ISDIR(st.st_mode))
        return fail("is a directory");

    png_byte signature[8];
    size_t got = std::fread(signature, 1, sizeof signature, file.get());
    if (got == 0)
        return fail(std::ferror(file.get()) ? "cannot read file: " + os_reason(errno)
                                            : std::string("empty file"));
    if (png_sig_cmp(signature, 0, got) != 0)
        return fail("not a PNG file");
    if (got < sizeof signature)
        return fail("truncated PNG data");

    PngIo io{};
    io.file = file.get();
    PngReadHandle h;
    h.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, on_png_error, on_png_warning);
    if (h.png != nullptr)
        h.info = png_create_info_struct(h.png);
    if (h.info == nullptr)
        return fail("out of memory");
    png_set_read_fn(h.png, &io, on_png_read);
    png_set_sig_bytes(h.png, sizeof signature);
    // Our own limit below gives the better message; libpng's default would refuse 1000001 wide.
    png_set_user_limits(h.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    // libpng buffers an ancillary chunk whole at the size its header claims, so a few bytes
    // announcing a huge text chunk would take gigabytes. None of them but tRNS changes the
    // pixels we return: skip the rest unread, as libpng skips unknown chunks.
    static const png_byte ignored[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0"
                                      "pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";
    png_set_keep_unknown_chunks(h.png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(h.png, PNG_HANDLE_CHUNK_NEVER, ignored, int(sizeof ignored / 5));

    if (png_read_header_c(h.png, h.info) != 0)
        return fail(png_read_reason(io));
    const uint32_t width = png_get_image_width(h.png, h.info);
    const uint32_t height = png_get_image_height(h.png, h.info);
    const int bit_depth = png_get_bit_depth(h.png, h.info);
    if ((png_get_color_type(h.png, h.info) & PNG_COLOR_MASK_COLOR) == 0)
        return fail("grey images are not supported: the filter works on RGB images");
    const uint64_t pixels = uint64_t(width) * height; // each is below 2^31
    if (pixels > opt.max_pixels)
        return fail(std::to_string(width) + " x " + std::to_string(height) +
                    " pixels exceeds the limit of " + std::to_string(opt.max_pixels) +
                    " pixels (raise it with --max-pixels)");

    if (png_read_transforms_c(h.png, h.info) != 0)
        return fail(png_read_reason(io));
    const uint32_t channels = png_get_channels(h.png, h.info);
    size_t bytes = 0;
    if ((channels != 3 && channels != 4) || png_get_bit_depth(h.png, h.info) != 8)
        return fail("unsupported PNG layout");
    if (!raster_bytes(width, height, channels, bytes) ||
        png_get_rowbytes(h.png, h.info) != size_t(width) * channels)
        return fail("image too large for this computer");

    std::vector<png_bytep> rows;
    uint8_t *pixels_at = nullptr;
    try {
        rows.resize(height);
        pixels_at = storage(width, height, channels);
    } catch (const std::exception &) {
        pixels_at = nullptr;
    }
    if (pixels_at == nullptr)
        return fail("not enough memory for " + std::to_string(width) + " x " +
                    std::to_string(height) + " pixels");
    for (uint32_t y = 0; y < height; y++)
        rows[y] = pixels_at + size_t(y) * width * channels;
    if (png_read_pixels_c(h.png, rows.data()) != 0)
        return fail(png_read_reason(io));

    if (bit_depth == 16)
        warnings.push_back(path + ": 16-bit channels reduced to 8 bits");
    out = RasterView(width, height, channels, pixels_at, bytes);
    return true;
}

bool load_png(const std::string &path, const LoadOptions &opt, Raster &out,
              std::vector<std::string> &warnings, std::string &error) {
    Raster image;
    auto in_raster = [&](uint32_t width, uint32_t height, uint32_t channels) {
        image.width = width;
        image.height = height;
        image.channels = channels;
        image.pixels.resize(size_t(width) * height * channels); // sizes checked by the caller
        return image.pixels.data();
    };
    RasterView loaded;
    if (!load_png_into(path, opt, in_raster, loaded, warnings, error))
        return false;
    out = std::move(image);
    return true;
}

// ---- flattening -----------------------------------------------------------------------------

namespace {

uint8_t to_byte(double v) {
    return static_cast<uint8_t>(std::min(v + 0.5, 255.0));
}

// How many of the n RGBA pixels at src, from the first, are fully transparent, counted eight
// at a time (a mask layer is mostly transparent, and this is its common case): a multiple of 8.
uint32_t transparent_pixels(const uint8_t *src, uint32_t n) {
    // The alpha bytes of two pixels in a 64-bit word, whatever the byte order.
    constexpr uint64_t ALPHAS =
        std::endian::native == std::endian::little ? 0xff000000ff000000 : 0x000000ff000000ff;
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w[4];
        std::memcpy(w, src + size_t(i) * 4, sizeof w);
        if (((w[0] | w[1] | w[2] | w[3]) & ALPHAS) != 0)
            break;
    }
    return i;
}

// Composites one row of a layer (src_channels 3 or 4, straight alpha) over the row below
// (dst_channels 3, opaque, or 4) in normal mode; opacity is the layer's, 0..1.
void composite_row(uint8_t *dst, uint32_t dst_channels, const uint8_t *src, uint32_t src_channels,
                   uint32_t width, double opacity) {
    for (uint32_t x = 0; x < width; x++, dst += dst_channels, src += src_channels) {
        if (src_channels == 4 && (x & 7) == 0) {
            uint32_t skip = transparent_pixels(src, width - x);
            if (skip > 0) { // nothing to composite: the row below shows through
                x += skip - 1;
                dst += size_t(skip - 1) * dst_channels;
                src += size_t(skip - 1) * src_channels;
                continue;
            }
        }
        const unsigned alpha = src_channels == 4 ? src[3] : 255;
        if (alpha == 0)
            continue;
        if (alpha == 255 && opacity == 1.0) {
            std::memcpy(dst, src, 3);
            if (dst_channels == 4)
                dst[3] = 255;
            continue;
        }
        const double a = alpha / 255.0 * opacity;
        if (dst_channels == 3) {
            for (int c = 0; c < 3; c++)
                dst[c] = to_byte(dst[c] + (src[c] - dst[c]) * a);
            continue;
        }
        const double below = dst[3] / 255.0 * (1.0 - a);
        const double out_alpha = a + below;
        for (int c = 0; c < 3; c++)
            dst[c] = to_byte((src[c] * a + dst[c] * below) / out_alpha);
        dst[3] = to_byte(out_alpha * 255.0);
    }
}

double opacity_factor(double opacity) {
    if (!(opacity > 0)) // also NaN
        return 0;
    return opacity >= 100 ? 1.0 : opacity / 100;
}

} // namespace

namespace {

// The layers that flattening composites, bottom first, and the layout of the result.
struct FlattenPlan {
    std::vector<const OutputLayer *> bottom_up;
    uint32_t channels = 4;
    bool starts_with_bottom = false; // the result starts as the bottom layer's pixels
};

FlattenPlan plan_flatten(const std::vector<OutputLayer> &top_first, uint32_t width,
                         uint32_t height) {
    FlattenPlan plan;
    for (auto it = top_first.rbegin(); it != top_first.rend(); ++it)
        if (it->visible && layer_fits(*it, width, height))
            plan.bottom_up.push_back(&*it);
    if (!plan.bottom_up.empty() && plan.bottom_up[0]->raster.channels == 3 &&
        opacity_factor(plan.bottom_up[0]->opacity) == 1.0) {
        plan.channels = 3;
        plan.starts_with_bottom = true;
    }
    return plan;
}

// Row y of the flattened image, composited into row (width * plan.channels bytes).
void flatten_row(const FlattenPlan &plan, uint32_t width, uint32_t y, uint8_t *row) {
    const size_t row_bytes = size_t(width) * plan.channels;
    size_t first = 0;
    if (plan.starts_with_bottom) {
        std::memcpy(row, plan.bottom_up[0]->raster.pixels + y * row_bytes, row_bytes);
        first = 1;
    } else {
        std::memset(row, 0, row_bytes);
    }
    for (size_t i = first; i < plan.bottom_up.size(); i++) {
        const RasterView &layer = plan.bottom_up[i]->raster;
        const double opacity = opacity_factor(plan.bottom_up[i]->opacity);
        if (opacity == 0)
            continue;
        composite_row(row, plan.channels, layer.pixels + size_t(y) * width * layer.channels,
                      layer.channels, width, opacity);
    }
}

} // namespace

Raster flatten(const std::vector<OutputLayer> &top_first, uint32_t width, uint32_t height) {
    const FlattenPlan plan = plan_flatten(top_first, width, height);
    Raster out;
    size_t bytes = 0;
    if (!raster_bytes(width, height, plan.channels, bytes))
        return Raster{};
    out.width = width;
    out.height = height;
    out.channels = plan.channels;
    out.pixels.resize(bytes);
    const size_t row_bytes = size_t(width) * plan.channels;
    for (uint32_t y = 0; y < height; y++)
        flatten_row(plan, width, y, out.pixels.data() + y * row_bytes);
    return out;
}

Raster make_thumbnail(const Raster &image, uint32_t max_side) {
    const uint64_t w = image.width, h = image.height, ch = image.channels;
    if (max_side == 0 || (w <= max_side && h <= max_side) || (ch != 3 && ch != 4) ||
        image.pixels.size() != w * h * ch)
        return image;
    Raster out;
    out.channels = image.channels;
    if (w >= h) {
        out.width = max_side;
        out.height = static_cast<uint32_t>(std::max<uint64_t>(1, (h * max_side + w / 2) / w));
    } else {
        out.height = max_side;
        out.width = static_cast<uint32_t>(std::max<uint64_t>(1, (w * max_side + h / 2) / h));
    }
    const uint64_t tw = out.width, th = out.height;
    out.pixels.resize(tw * th * ch);

    // Each source pixel falls in exactly one thumbnail pixel; colours are weighted by alpha.
    std::vector<uint32_t> column(w);
    for (uint64_t x = 0; x < w; x++)
        column[x] = static_cast<uint32_t>(x * tw / w);
    std::vector<uint64_t> sum(tw * 4);
    std::vector<uint64_t> count(tw);
    uint64_t y = 0;
    for (uint64_t ty = 0; ty < th; ty++) {
        std::fill(sum.begin(), sum.end(), 0);
        std::fill(count.begin(), count.end(), 0);
        for (; y < h && y * th / h == ty; y++) {
            const uint8_t *p = image.pixels.data() + y * w * ch;
            for (uint64_t x = 0; x < w; x++, p += ch) {
                uint64_t *s = &sum[column[x] * 4];
                const uint64_t a = ch == 4 ? p[3] : 1;
                s[0] += p[0] * a;
                s[1] += p[1] * a;
                s[2] += p[2] * a;
                s[3] += a;
                count[column[x]]++;
            }
        }
        uint8_t *o = out.pixels.data() + ty * tw * ch;
        for (uint64_t tx = 0; tx < tw; tx++, o += ch) {
            const uint64_t *s = &sum[tx * 4];
            const uint64_t weight = s[3], n = count[tx];
            for (int c = 0; c < 3; c++)
                o[c] = weight == 0 ? 0 : static_cast<uint8_t>((s[c] + weight / 2) / weight);
            if (ch == 4)
                o[3] = n == 0 ? 0 : static_cast<uint8_t>((weight + n / 2) / n);
        }
    }
    return out;
}

// ---- writing files --------------------------------------------------------------------------

namespace {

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
        reason = "cannot write file: " + os_reason(io.sys_errno);
    else
        reason = "cannot encode PNG: " + std::string(io.message);
    return false;
}

const uint8_t *view_row(void *context, uint32_t y) {
    const auto *image = static_cast<const RasterView *>(context);
    return image->pixels + size_t(y) * image->width * image->channels;
}

// Encodes `image` (already checked by raster_problem) into a file or a buffer.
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

// ---- OpenRaster -----------------------------------------------------------------------------

namespace {

// Appends `s` escaped for an XML attribute value. Bytes that are not UTF-8, and characters
// XML 1.0 cannot hold, become U+FFFD; tab and line breaks become references so that attribute
// normalisation keeps them.
void append_xml_escaped(std::string &out, const std::string &s) {
    static const char REPLACEMENT[] = "\xEF\xBF\xBD";
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const auto *end = p + s.size();
    while (p < end) {
        const unsigned c = *p;
        if (c < 0x80) {
            switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            case '\t': out += "&#9;"; break;
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += REPLACEMENT;
                else
                    out += static_cast<char>(c);
            }
            p++;
            continue;
        }
        // A multi-byte sequence: its length, its smallest code point, then the continuations.
        const int length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        uint32_t cp = length == 4 ? c & 0x07 : length == 3 ? c & 0x0F : c & 0x1F;
        bool valid = length != 0 && end - p >= length;
        for (int i = 1; valid && i < length; i++) {
            valid = (p[i] & 0xC0) == 0x80;
            cp = cp << 6 | (p[i] & 0x3F);
        }
        const uint32_t smallest = length == 4 ? 0x10000 : length == 3 ? 0x800 : 0x80;
        valid = valid && cp >= smallest && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) &&
                cp != 0xFFFE && cp != 0xFFFF;
        if (valid)
            out.append(reinterpret_cast<const char *>(p), length);
        else
            out += REPLACEMENT;
        p += valid ? length : 1;
    }
}

std::string number_text(double v) {
    char buf[32];
    auto result = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, result.ptr);
}

std::string layer_file(size_t index) {
    return "data/layer" + std::to_string(index) + ".png";
}

std::string stack_xml(const std::vector<OutputLayer> &top_first, uint32_t width, uint32_t height) {
    std::string xml = "<?xml version='1.0' encoding='UTF-8'?>\n<image version=\"0.0.3\" w=\"" +
                      std::to_string(width) + "\" h=\"" + std::to_string(height) +
                      "\">\n <stack>\n";
    for (size_t i = 0; i < top_first.size(); i++) {
        const OutputLayer &layer = top_first[i];
        xml += "  <layer name=\"";
        append_xml_escaped(xml, layer.name);
        xml += "\" src=\"" + layer_file(i) + "\" x=\"0\" y=\"0\" opacity=\"" +
               number_text(opacity_factor(layer.opacity)) + "\" visibility=\"" +
               (layer.visible ? "visible" : "hidden") + "\" composite-op=\"svg:src-over\"/>\n";
    }
    xml += " </stack>\n</image>\n";
    return xml;
}

struct ZipEntry {
    std::string name;
    const void *data;
    size_t size;
    bool compress;
};

// Builds the archive in memory, entries in the order given.
bool build_zip(const std::vector<ZipEntry> &entries, std::vector<uint8_t> &out,
               std::string &reason) {
    zip_error_t zerr;
    zip_error_init(&zerr);
    zip_source_t *buffer = zip_source_buffer_create(nullptr, 0, 0, &zerr);
    zip_t *archive = buffer ? zip_open_from_source(buffer, ZIP_TRUNCATE, &zerr) : nullptr;
    if (archive == nullptr) {
        reason = std::string("cannot build the archive: ") + zip_error_strerror(&zerr);
        zip_error_fini(&zerr);
        if (buffer != nullptr)
            zip_source_free(buffer);
        return false;
    }
    zip_error_fini(&zerr);
    zip_source_keep(buffer); // outlives the archive, which writes into it on close

    bool ok = true;
    for (const ZipEntry &e : entries) {
        zip_source_t *source = zip_source_buffer(archive, e.data, e.size, 0);
        zip_int64_t index = source ? zip_file_add(archive, e.name.c_str(), source, 0) : -1;
        if (index < 0) {
            if (source != nullptr)
                zip_source_free(source);
            ok = false;
            break;
        }
        if (zip_set_file_compression(archive, zip_uint64_t(index),
                                     e.compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0) {
            ok = false;
            break;
        }
    }
    if (ok && zip_close(archive) == 0) {
        archive = nullptr;
    } else {
        reason = std::string("cannot build the archive: ") + zip_strerror(archive);
        zip_discard(archive);
        zip_source_free(buffer);
        return false;
    }

    zip_stat_t st;
    ok = zip_source_stat(buffer, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size <= SIZE_MAX &&
         zip_source_open(buffer) == 0;
    if (ok) {
        out.resize(static_cast<size_t>(st.size));
        size_t done = 0;
        while (ok && done < out.size()) {
            zip_int64_t n = zip_source_read(buffer, out.data() + done, out.size() - done);
            ok = n > 0;
            done += ok ? size_t(n) : 0;
        }
        zip_source_close(buffer);
    }
    if (!ok)
        reason = std::string("cannot build the archive: ") +
                 zip_error_strerror(zip_source_error(buffer));
    zip_source_free(buffer);
    return ok;
}

struct EncodedPng {
    std::vector<uint8_t> bytes;
    std::string failure; // empty on success
};

EncodedPng encode_to_memory(RasterView image) {
    EncodedPng out;
    if (!encode_png(image, nullptr, &out.bytes, out.failure) && out.failure.empty())
        out.failure = "cannot encode PNG";
    return out;
}

} // namespace

bool save_ora(const std::string &path, const std::vector<OutputLayer> &top_first, uint32_t width,
              uint32_t height, std::string &error) {
    auto fail = [&](const std::string &reason) {
        error = path + ": " + reason;
        return false;
    };
    if (width == 0 || height == 0 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX)
        return fail("cannot save an image of " + std::to_string(width) + " x " +
                    std::to_string(height) + " pixels");
    for (const OutputLayer &layer : top_first) {
        const std::string quoted = "layer \"" + layer.name + "\"";
        if (layer.raster.pixels == nullptr)
            return fail(quoted + " has no pixels");
        if (layer.raster.width != width || layer.raster.height != height)
            return fail(quoted + " is " + std::to_string(layer.raster.width) + " x " +
                        std::to_string(layer.raster.height) + ", the image " +
                        std::to_string(width) + " x " + std::to_string(height));
        std::string problem = raster_problem(layer.raster);
        if (!problem.empty())
            return fail(quoted + ": " + problem);
    }

    auto body = [&](FILE *file, std::string &reason) {
        // Every PNG is compressed on a thread of its own: for a 24-megapixel image with its
        // mask, a third of the time. `merged` is declared first so that it outlives the jobs.
        Raster merged;
        std::vector<std::future<EncodedPng>> jobs;
        for (const OutputLayer &layer : top_first)
            jobs.push_back(std::async(std::launch::async, encode_to_memory, layer.raster));
        merged = flatten(top_first, width, height);
        jobs.push_back(std::async(std::launch::async, encode_to_memory, RasterView(&merged)));
        const Raster thumbnail_raster = make_thumbnail(merged, THUMBNAIL_SIDE);
        const EncodedPng thumbnail = encode_to_memory(RasterView(&thumbnail_raster));
        std::vector<EncodedPng> pngs;
        for (auto &job : jobs)
            pngs.push_back(job.get());
        pngs.push_back(thumbnail);
        for (const EncodedPng &png : pngs)
            if (!png.failure.empty()) {
                reason = png.failure;
                return false;
            }

        static const char MIMETYPE[] = "image/openraster";
        const std::string xml = stack_xml(top_first, width, height);
        std::vector<ZipEntry> entries;
        entries.push_back({"mimetype", MIMETYPE, sizeof MIMETYPE - 1, false});
        entries.push_back({"stack.xml", xml.data(), xml.size(), true});
        for (size_t i = 0; i < pngs.size(); i++) {
            const std::string name = i < top_first.size()    ? layer_file(i)
                                     : i == top_first.size() ? "mergedimage.png"
                                                             : "Thumbnails/thumbnail.png";
            entries.push_back({name, pngs[i].bytes.data(), pngs[i].bytes.size(), false});
        }
        std::vector<uint8_t> archive;
        if (!build_zip(entries, archive, reason))
            return false;
        pngs.clear();
        if (std::fwrite(archive.data(), 1, archive.size(), file) != archive.size()) {
            reason = "cannot write file: " + os_reason(errno);
            return false;
        }
        return true;
    };
    return write_file_atomic(path, body, error);
}

} // namespace vesk::host
