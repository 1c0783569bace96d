// PNG loading: the checks made before any pixel memory is taken, the fast path for the common
// layouts, libpng for the rest and for every file the fast path declines, 16-bit samples
// reduced (and kept, when asked), and the chunks shown to the keeper of metadata. libpng's
// failures become one-line reasons in png_glue.cc.
#include "host/image/png_load.h"
#include "host/image/png_fast_decode.h"
#include "host/image/png_glue.h"
#include "host/image/png_metadata.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <sys/stat.h>

namespace vesk::host {

namespace {

int png_read_header_c(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png)))
        return -1;
    png_read_info(png, info);
    return 0;
}

// 16-bit samples stay 16-bit, in native byte order, and palette indices a byte each: the
// loader reduces and looks them up itself (libpng gives an index beyond the palette the colour
// black, without a word).
int png_read_transforms_c(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png)))
        return -1;
    if (png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE)
        png_set_packing(png);
    else if (png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_tRNS_to_alpha(png);
    if (png_get_bit_depth(png, info) == 16 && std::endian::native == std::endian::little)
        png_set_swap(png);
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

int png_read_row_c(png_structp png, png_bytep row) {
    if (setjmp(png_jmpbuf(png)))
        return -1;
    png_read_row(png, row, nullptr);
    return 0;
}

int png_read_end_c(png_structp png) {
    if (setjmp(png_jmpbuf(png)))
        return -1;
    png_read_end(png, nullptr);
    return 0;
}

uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Follows the chunks in the bytes that libpng reads (after the signature) and shows them to the
// keeper. libpng itself is told to pass over the ancillary chunks unread, since it would hold
// each one whole at the size its header claims; the keeper bounds what it holds.
struct ChunkTap {
    PngChunkKeeper *keeper = nullptr;
    enum class At { Head, Data, Crc } at = At::Head;
    uint8_t head[8]; // the chunk's length and type, then its CRC
    size_t have = 0; // bytes of head
    uint32_t left = 0, crc = 0;
    bool kept = false;

    void feed(const uint8_t *p, size_t n) noexcept;
};

void ChunkTap::feed(const uint8_t *p, size_t n) noexcept {
    while (n > 0) {
        if (at == At::Data) {
            const size_t k = std::min<size_t>(left, n);
            if (kept) {
                keeper->add(p, k);
                crc = uint32_t(crc32_z(crc, p, k));
            }
            p += k, n -= k, left -= uint32_t(k);
            if (left == 0)
                at = At::Crc;
            continue;
        }
        const size_t want = at == At::Head ? 8 : 4, k = std::min(want - have, n);
        std::memcpy(head + have, p, k);
        p += k, n -= k, have += k;
        if (have < want)
            return;
        have = 0;
        if (at == At::Crc) {
            if (kept)
                keeper->end(be32(head) == crc);
            at = At::Head;
            continue;
        }
        left = be32(head);
        kept = keeper->begin(be32(head + 4), left);
        if (kept)
            crc = uint32_t(crc32_z(0, head + 4, 4));
        at = left > 0 ? At::Data : At::Crc;
    }
}

using RowProgress = std::function<void(uint64_t done, uint64_t rows)>;

// What libpng's read callback reaches: the PngIo first, as on_png_read expects it.
struct TappedIo {
    PngIo io;
    ChunkTap tap;
    const RowProgress *progress = nullptr;
    uint64_t rows_read = 0, rows = 0; // rows: every row of every pass libpng reads
    uint32_t height = 0;
};

void on_tapped_read(png_structp png, png_bytep data, size_t size) {
    on_png_read(png, data, size); // leaves by longjmp when the read fails
    auto *tapped = static_cast<TappedIo *>(png_get_io_ptr(png));
    if (tapped->tap.keeper != nullptr)
        tapped->tap.feed(data, size);
}

void on_row_read(png_structp png, png_uint_32, int) {
    auto *tapped = static_cast<TappedIo *>(png_get_io_ptr(png));
    // An interlaced image's passes read more rows than its height, told as rows of the height.
    tapped->rows_read++;
    const uint64_t done = std::min(tapped->rows_read, tapped->rows) * tapped->height;
    (*tapped->progress)(done / tapped->rows, tapped->height);
}

// The rows libpng reads for an image: each row once, or those of each pass that has pixels.
uint64_t rows_to_read(uint32_t width, uint32_t height, bool interlaced) {
    if (!interlaced)
        return height;
    uint64_t rows = 0;
    for (int pass = 0; pass < 7; pass++)
        if (PNG_PASS_COLS(uint64_t(width), pass) != 0)
            rows += PNG_PASS_ROWS(uint64_t(height), pass);
    return rows;
}

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The pixel limit, checked on the header before anything else is taken; empty when within it.
std::string over_pixel_limit(uint32_t width, uint32_t height, const LoadOptions &opt) {
    const uint64_t pixels = uint64_t(width) * height; // each is below 2^31
    if (pixels <= opt.max_pixels)
        return {};
    return std::to_string(width) + " x " + std::to_string(height) +
           " pixels exceeds the limit of " + std::to_string(opt.max_pixels) +
           " pixels (raise it with --max-pixels)";
}

uint8_t *take_storage(const PixelStorage &storage, uint32_t width, uint32_t height,
                      uint32_t channels) {
    try {
        return storage(width, height, channels);
    } catch (const std::exception &) {
        return nullptr;
    }
}

std::string no_memory_for(uint32_t width, uint32_t height) {
    return "not enough memory for " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels";
}

// The image where the fast path took its memory before declining the rest of the file.
struct Taken {
    uint8_t *pixels = nullptr;
    PngFastHeader header;
};

// Reduces n 16-bit samples to 8 bits.
void reduce_samples(const uint16_t *from, uint8_t *to, size_t n) {
    for (size_t i = 0; i < n; i++)
        to[i] = reduce_16_to_8(from[i]);
}

// Looks up the n indices at the start of `pixels` in the palette (with the alpha of tRNS, when
// channels is 4), from the last: each pixel is written over indices already looked up. An
// index beyond the palette gives opaque black, as libpng would give it. The largest index.
int expand_palette(uint8_t *pixels, size_t n, uint32_t channels, const png_color *palette,
                   int colours, const png_byte *alpha, int alphas) {
    int largest = 0;
    for (size_t i = n; i-- > 0;) {
        const uint8_t index = pixels[i];
        largest = std::max<int>(largest, index);
        const png_color c = index < colours ? palette[index] : png_color{0, 0, 0};
        uint8_t *p = pixels + i * channels;
        if (channels == 4)
            p[3] = index < alphas ? alpha[index] : 255;
        p[0] = c.red, p[1] = c.green, p[2] = c.blue;
    }
    return largest;
}

// The pixels of a 16-bit file, reduced into `pixels`. The samples are read into `deep`: the
// whole image when `whole` (they are kept, or the file is interlaced and libpng's passes write
// into rows they wrote before), else one row at a time. false: libpng failed.
bool read_16_bit(png_structp png, bool interlaced, uint32_t width, uint32_t height,
                 uint32_t channels, uint8_t *pixels, std::vector<uint16_t> &deep, bool whole) {
    const size_t row = size_t(width) * channels;
    auto row_at = [&](uint32_t y) {
        return reinterpret_cast<png_bytep>(deep.data() + (whole ? y * row : 0));
    };
    if (interlaced) {
        std::vector<png_bytep> rows(height);
        for (uint32_t y = 0; y < height; y++)
            rows[y] = row_at(y);
        if (png_read_pixels_c(png, rows.data()) != 0)
            return false;
        reduce_samples(deep.data(), pixels, row * height);
        return true;
    }
    for (uint32_t y = 0; y < height; y++) {
        if (png_read_row_c(png, row_at(y)) != 0)
            return false;
        reduce_samples(deep.data() + (whole ? y * row : 0), pixels + y * row, row);
    }
    return png_read_end_c(png) == 0;
}

// The signature that starts a PNG, read; the reason when the file has none, else "".
std::string read_signature(FILE *file) {
    png_byte signature[8];
    size_t got = std::fread(signature, 1, sizeof signature, file);
    if (got == 0)
        return std::ferror(file) ? "cannot read file: " + std::string(std::strerror(errno))
                                 : std::string("empty file");
    if (png_sig_cmp(signature, 0, got) != 0)
        return "not a PNG file";
    if (got < sizeof signature)
        return "truncated PNG data";
    return {};
}

// libpng set up to read the file after its signature, through tapped; false: out of memory.
bool start_libpng(PngReadHandle &h, TappedIo &tapped) {
    h.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &tapped.io, on_png_error, on_png_warning);
    if (h.png != nullptr)
        h.info = png_create_info_struct(h.png);
    if (h.info == nullptr)
        return false;
    png_set_read_fn(h.png, &tapped, on_tapped_read);
    png_set_sig_bytes(h.png, 8);
    // Our own limit below gives the better message; libpng's default would refuse 1000001 wide.
    png_set_user_limits(h.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    // libpng buffers an ancillary chunk whole at the size its header claims, so a few bytes
    // announcing a huge text chunk would take gigabytes. None of them but tRNS changes the
    // pixels we return: skip the rest unread, as libpng skips unknown chunks (the tap keeps
    // what the outputs carry).
    static const png_byte ignored[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0"
                                      "pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";
    png_set_keep_unknown_chunks(h.png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(h.png, PNG_HANDLE_CHUNK_NEVER, ignored, int(sizeof ignored / 5));
    return true;
}

// The image as libpng gives it, once its header is read and its transforms are set.
struct LibpngLayout {
    uint32_t width = 0, height = 0;
    bool interlaced = false, indexed = false;
    bool deep = false; // 16-bit samples
    // Bytes a pixel as libpng gives it: a sample of each channel, or an index.
    uint32_t given = 0;
    uint32_t channels = 0; // of the pixels returned
    size_t bytes = 0;      // of the pixels returned
    png_colorp palette = nullptr;
    int colours = 0, alphas = 0;
    png_bytep alpha = nullptr;
};

// The header, checked against what the filter takes and against the pixel limit; the reason
// when it fails, else "".
std::string read_header(const PngReadHandle &h, const PngIo &io, const LoadOptions &opt,
                        LibpngLayout &l) {
    if (png_read_header_c(h.png, h.info) != 0)
        return png_read_reason(io);
    l.width = png_get_image_width(h.png, h.info);
    l.height = png_get_image_height(h.png, h.info);
    l.deep = png_get_bit_depth(h.png, h.info) == 16;
    const int colour_type = png_get_color_type(h.png, h.info);
    l.interlaced = png_get_interlace_type(h.png, h.info) != PNG_INTERLACE_NONE;
    l.indexed = colour_type == PNG_COLOR_TYPE_PALETTE;
    if ((colour_type & PNG_COLOR_MASK_COLOR) == 0)
        return "grey images are not supported: the filter works on RGB images";
    return over_pixel_limit(l.width, l.height, opt);
}

// The transforms set, and the layout they give checked against what the loader takes; the
// reason when it fails, else "".
std::string read_layout(const PngReadHandle &h, const PngIo &io, LibpngLayout &l) {
    if (png_read_transforms_c(h.png, h.info) != 0)
        return png_read_reason(io);
    if (l.indexed) {
        png_get_PLTE(h.png, h.info, &l.palette, &l.colours);
        png_get_tRNS(h.png, h.info, &l.alpha, &l.alphas, nullptr);
    }
    l.given = png_get_channels(h.png, h.info);
    l.channels = l.indexed ? (l.alphas > 0 ? 4 : 3) : l.given;
    size_t samples = 0;
    if ((l.channels != 3 && l.channels != 4) ||
        (l.indexed && (l.palette == nullptr || l.given != 1)) ||
        png_get_bit_depth(h.png, h.info) != (l.deep ? 16 : 8))
        return "unsupported PNG layout";
    if (!raster_bytes(l.width, l.height, l.channels, l.bytes) ||
        !raster_bytes(l.width, l.height, l.channels * (l.deep ? 2 : 1), samples) ||
        png_get_rowbytes(h.png, h.info) != size_t(l.width) * l.given * (l.deep ? 2 : 1))
        return "image too large for this computer";
    return {};
}

// Rows read, told to progress as libpng reads them.
void tell_rows(const PngReadHandle &h, TappedIo &tapped, const RowProgress &progress,
               const LibpngLayout &l) {
    tapped.progress = &progress;
    tapped.rows = rows_to_read(l.width, l.height, l.interlaced);
    tapped.height = l.height;
    png_set_read_status_fn(h.png, on_row_read);
}

// The memory the pixels are read into: `pixels` from storage, unless the fast path took it
// already, and the rows or 16-bit samples that libpng writes. false: not enough of it.
bool take_memory(const PixelStorage &storage, const LibpngLayout &l, bool whole_deep,
                 std::vector<png_bytep> &rows, std::vector<uint16_t> &deep_samples,
                 uint8_t *&pixels) {
    try {
        if (l.deep)
            deep_samples.resize(whole_deep ? l.bytes : size_t(l.width) * l.channels);
        else
            rows.resize(l.height);
        if (pixels == nullptr)
            pixels = storage(l.width, l.height, l.channels);
    } catch (const std::exception &) {
        pixels = nullptr;
    }
    return pixels != nullptr;
}

// Every pixel into `pixels`, indices still to be looked up; false: libpng failed.
bool read_image(const PngReadHandle &h, const LibpngLayout &l, uint8_t *pixels,
                std::vector<png_bytep> &rows, std::vector<uint16_t> &deep_samples,
                bool whole_deep) {
    if (l.deep)
        return read_16_bit(h.png, l.interlaced, l.width, l.height, l.channels, pixels, deep_samples,
                           whole_deep);
    // Indices are read packed at the start of the memory, then looked up in place.
    for (uint32_t y = 0; y < l.height; y++)
        rows[y] = pixels + size_t(y) * l.width * l.given;
    return png_read_pixels_c(h.png, rows.data()) == 0;
}

// An indexed image's colours looked up in its palette, with a warning for indices beyond it.
void look_up_palette(const std::string &path, const LibpngLayout &l, uint8_t *pixels,
                     std::vector<std::string> &warnings) {
    const int largest = expand_palette(pixels, size_t(l.width) * l.height, l.channels, l.palette,
                                       l.colours, l.alpha, l.alphas);
    if (largest >= l.colours)
        warnings.push_back(path + ": palette index " + std::to_string(largest) +
                           " is beyond the palette's " + std::to_string(l.colours) +
                           " colours; its pixels read as black");
}

// libpng from the start of the file: every layout, and every message. With extras, the chunks
// go to a keeper and, when asked, a 16-bit file's samples are kept.
bool load_with_libpng(const std::string &path, FILE *file, const LoadOptions &opt,
                      const PixelStorage &storage, const Taken &taken, const RowProgress &progress,
                      RasterView &out, ImageExtras *extras, std::vector<std::string> &warnings,
                      std::string &error) {
    auto fail = [&](const std::string &reason) {
        error = path + ": " + reason;
        return false;
    };
    if (const std::string reason = read_signature(file); !reason.empty())
        return fail(reason);

    PngChunkKeeper keeper;
    TappedIo tapped{};
    tapped.io.file = file;
    if (extras != nullptr)
        tapped.tap.keeper = &keeper;
    PngReadHandle h;
    if (!start_libpng(h, tapped))
        return fail("out of memory");
    LibpngLayout l;
    if (const std::string reason = read_header(h, tapped.io, opt, l); !reason.empty())
        return fail(reason);
    if (const std::string reason = read_layout(h, tapped.io, l); !reason.empty())
        return fail(reason);
    if (progress)
        tell_rows(h, tapped, progress, l);

    const bool keep_deep = l.deep && extras != nullptr && opt.keep_16_bit;
    const bool whole_deep = keep_deep || l.interlaced;
    // The same bytes as the fast path read: anything else is a file changed meanwhile.
    const PngFastHeader &fast = taken.header;
    if (taken.pixels != nullptr &&
        (fast.width != l.width || fast.height != l.height || fast.channels != l.channels))
        return fail("the file changed while it was read");
    std::vector<png_bytep> rows;
    std::vector<uint16_t> deep_samples;
    uint8_t *pixels = taken.pixels;
    if (!take_memory(storage, l, whole_deep, rows, deep_samples, pixels))
        return fail(no_memory_for(l.width, l.height));
    if (!read_image(h, l, pixels, rows, deep_samples, whole_deep))
        return fail(png_read_reason(tapped.io));

    if (l.indexed)
        look_up_palette(path, l, pixels, warnings);
    if (l.deep && !keep_deep)
        warnings.push_back(path + ": 16-bit channels reduced to 8 bits");
    if (extras != nullptr) {
        extras->chunks = keeper.finish(path, warnings);
        if (keep_deep)
            extras->deep = {l.width, l.height, l.channels, std::move(deep_samples)};
    }
    out = RasterView(l.width, l.height, l.channels, pixels, l.bytes);
    return true;
}

// Both decoders: the fast path where it takes the file, libpng otherwise; extras as for
// load_with_libpng.
bool load_png_any(const std::string &path, const LoadOptions &opt, const PixelStorage &storage,
                  RasterView &out, ImageExtras *extras, std::vector<std::string> &warnings,
                  std::string &error, PngDecoder decoder) {
    auto fail = [&](const std::string &reason) {
        error = path + ": " + reason;
        return false;
    };
    FilePtr file(std::fopen(path.c_str(), "rbe"));
    if (!file)
        return fail(std::strerror(errno));
    struct stat st;
    const bool stated = ::fstat(::fileno(file.get()), &st) == 0;
    if (stated && S_ISDIR(st.st_mode))
        return fail("is a directory");

    // Rows as both decoders count them, never going back when libpng starts again where the
    // fast path declined.
    RowProgress progress;
    uint64_t shown = 0;
    if (opt.progress)
        progress = [&opt, &shown](uint64_t done, uint64_t rows) {
            if (done > shown) {
                shown = done;
                opt.progress(done, rows);
            }
        };

    // The fast path reads by offset, so libpng can still read the file from its start; only a
    // regular file can be read twice.
    Taken taken;
    if (decoder == PngDecoder::Fastest && stated && S_ISREG(st.st_mode)) {
        PngChunkKeeper keeper;
        PngFastDecoder fast(::fileno(file.get()), extras != nullptr ? &keeper : nullptr);
        PngFastHeader &h = taken.header;
        size_t bytes = 0;
        if (fast.read_header(h)) {
            if (const std::string over = over_pixel_limit(h.width, h.height, opt); !over.empty())
                return fail(over);
            if (!raster_bytes(h.width, h.height, h.channels, bytes))
                return fail("image too large for this computer");
            taken.pixels = take_storage(storage, h.width, h.height, h.channels);
            if (taken.pixels == nullptr)
                return fail(no_memory_for(h.width, h.height));
            if (fast.read_pixels(taken.pixels, progress)) {
                if (extras != nullptr)
                    extras->chunks = keeper.finish(path, warnings);
                out = RasterView(h.width, h.height, h.channels, taken.pixels, bytes);
                return true;
            }
        }
    }
    if (!load_with_libpng(path, file.get(), opt, storage, taken, progress, out, extras, warnings,
                          error))
        return false;
    if (progress) // whatever libpng's passes came to
        progress(out.height, out.height);
    return true;
}

} // namespace

bool load_png_with(const std::string &path, const LoadOptions &opt, const PixelStorage &storage,
                   RasterView &out, std::vector<std::string> &warnings, std::string &error,
                   PngDecoder decoder) {
    return load_png_any(path, opt, storage, out, nullptr, warnings, error, decoder);
}

bool load_png_with(const std::string &path, const LoadOptions &opt, const PixelStorage &storage,
                   RasterView &out, ImageExtras &extras, std::vector<std::string> &warnings,
                   std::string &error, PngDecoder decoder) {
    extras = ImageExtras{};
    return load_png_any(path, opt, storage, out, &extras, warnings, error, decoder);
}

bool load_png_into(const std::string &path, const LoadOptions &opt, const PixelStorage &storage,
                   RasterView &out, std::vector<std::string> &warnings, std::string &error) {
    return load_png_any(path, opt, storage, out, nullptr, warnings, error, PngDecoder::Fastest);
}

bool load_png_into(const std::string &path, const LoadOptions &opt, const PixelStorage &storage,
                   RasterView &out, ImageExtras &extras, std::vector<std::string> &warnings,
                   std::string &error) {
    return load_png_with(path, opt, storage, out, extras, warnings, error, PngDecoder::Fastest);
}

bool load_png(const std::string &path, const LoadOptions &opt, Raster &out,
              std::vector<std::string> &warnings, std::string &error) {
    Raster image;
    RasterView loaded;
    if (!load_png_into(path, opt, raster_storage(image), loaded, warnings, error))
        return false;
    out = std::move(image);
    return true;
}

} // namespace vesk::host
