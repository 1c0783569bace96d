// PNG loading and saving, flattening, thumbnails and OpenRaster output, on small generated
// fixtures: PNGs written here with libpng, and damaged ones made by editing their bytes.
#include <gtest/gtest.h>

#include <png.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sys/resource.h>

#include "host/image/flatten.h"
#include "host/image/image_files.h"
#include "tests/file_bytes.h"
#include "tests/temp_dir.h"

// Every operator new goes through here, so a test can tell the largest block asked for.
static std::atomic<size_t> largest_new{0};

// Keeps a running maximum without a lock, so allocations on several threads are counted too.
// Blocks come from malloc, which is why the delete forms below must hand them to free().
void *operator new(size_t size) {
    size_t seen = largest_new.load(std::memory_order_relaxed);
    // A failed exchange reloads seen with the current maximum, so the loop goes on only while this
    // size is still the larger; a spurious failure just goes round again.
    while (size > seen && !largest_new.compare_exchange_weak(seen, size))
        ;
    // malloc(0) may return null, but operator new must return a real pointer even for size 0, so
    // one byte is asked for instead.
    if (void *p = std::malloc(size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}
// Out of line, so that GCC does not pair an inlined free() with a new-expression.
__attribute__((noinline)) void operator delete(void *p) noexcept {
    std::free(p);
}
// The compiler may call this sized form where it knows the size. It has to be replaced along with
// the plain one, so that both release what malloc gave.
__attribute__((noinline)) void operator delete(void *p, size_t) noexcept {
    std::free(p);
}

namespace {

using namespace vesk::host;
namespace fs = std::filesystem;

// ---- fixtures -----------------------------------------------------------------------------

// What a test PNG holds; `rows` are in the file's own sample layout (packed, big-endian).
struct PngLayout {
    // The defaults describe a 1 x 1 image of 8-bit RGB. Several cases fill this struct by
    // position, so the order of the fields matters to them.
    uint32_t width = 1, height = 1;
    int color_type = PNG_COLOR_TYPE_RGB, bit_depth = 8;
    Bytes rows;
    std::vector<png_color> palette;
    // May be shorter than the palette: colours past its end count as opaque. With {0, 128} and
    // three colours, the third has alpha 255.
    Bytes palette_alpha;
    bool interlaced = false;
    // Not owned: it has to stay alive until encode() has run.
    const png_color_16 *colour_key = nullptr;
};

// libpng calls this with successive pieces of the file. The io pointer is the Bytes that encode()
// registered, and appending keeps the pieces in order.
void to_memory(png_structp png, png_bytep data, size_t size) {
    auto *out = static_cast<Bytes *>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}

// libpng leaves by longjmp: nothing with a destructor lives in this frame.
int write_png_c(png_structp png, png_infop info, const PngLayout *layout, png_bytepp rows) {
    // An error in a libpng call below jumps back here with a non-zero value and becomes -1. The
    // jump target must therefore be set before the first of those calls.
    if (setjmp(png_jmpbuf(png)))
        return -1;
    png_set_IHDR(png, info, layout->width, layout->height, layout->bit_depth, layout->color_type,
                 layout->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!layout->palette.empty())
        png_set_PLTE(png, info, layout->palette.data(), int(layout->palette.size()));
    if (!layout->palette_alpha.empty())
        png_set_tRNS(png, info, layout->palette_alpha.data(), int(layout->palette_alpha.size()),
                     nullptr);
    // png_set_tRNS takes either a list of palette alphas or one transparent colour. This is the
    // second form, for images without a palette.
    if (layout->colour_key != nullptr)
        png_set_tRNS(png, info, nullptr, 0, layout->colour_key);
    png_write_info(png, info);
    // For an interlaced file png_write_image makes the seven passes itself, so rows holds the full
    // image in plain top-to-bottom order in both cases.
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return 0;
}

// Owns the vectors and the libpng structs, while the calls that may jump stay in write_png_c(). A
// jump therefore ends inside that function and skips no destructor here.
Bytes encode(const PngLayout &layout) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, to_memory, nullptr);
    // Taken from the buffer and not from width and depth, so packed and 16-bit rows need no
    // special case: three 2-bit pixels are one byte. The buffer must be a whole number of rows and
    // the height not zero.
    const size_t stride = layout.rows.size() / layout.height;
    std::vector<png_bytep> rows;
    // libpng's row pointers are non-const even for writing, which only reads the rows; hence the
    // cast.
    for (uint32_t y = 0; y < layout.height; y++)
        rows.push_back(const_cast<png_bytep>(layout.rows.data()) + y * stride);
    int rc = write_png_c(png, info, &layout, rows.data());
    png_destroy_write_struct(&png, &info);
    // Checked after the structs are destroyed, so a failed write frees them too. The check is not
    // fatal, and the caller still gets the bytes written so far.
    EXPECT_EQ(rc, 0);
    return out;
}

// The CRC-32 that PNG chunks carry, worked out bit by bit without a table. 0 - (crc & 1) is all
// ones when the low bit is set and zero otherwise, so the polynomial is mixed in only for a set
// bit. No input gives 0.
uint32_t crc32_of(const uint8_t *p, size_t n) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

// Each of the upper bytes is widened before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t get_be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// The signature is 8 bytes; IHDR's type is at 12, its width at 16, height at 20, CRC at 29.
Bytes with_size(Bytes png, uint32_t width, uint32_t height) {
    put_be32(&png[16], width);
    put_be32(&png[20], height);
    // The CRC covers the 4 type bytes and the 13 data bytes, 12 to 28. With it renewed the header
    // is valid in itself, so a loader has to judge the size and not the checksum. The image data
    // still belongs to the old size.
    put_be32(&png[29], crc32_of(&png[12], 17));
    return png;
}

// Returns the offset of the chunk's length field, so its type is at +4 and its data at +8. A type
// that is not there gives png.size().
size_t find_chunk(const Bytes &png, const char *type) {
    for (size_t at = 8; at + 8 <= png.size();) {
        if (std::memcmp(&png[at + 4], type, 4) == 0)
            return at;
        // Length, type and CRC take 12 bytes around the data. IHDR has 13 data bytes, so the chunk
        // after it starts at 8 + 12 + 13 = 33.
        at += 12 + size_t(get_be32(&png[at]));
    }
    return png.size();
}

Raster make_raster(uint32_t w, uint32_t h, uint32_t channels, uint32_t seed) {
    return Raster{w, h, channels, random_bytes(size_t(w) * h * channels, seed)};
}

// The length of pixel decides the format: three bytes make an RGB raster, four an RGBA one.
Raster filled(uint32_t w, uint32_t h, Bytes pixel) {
    Raster r{w, h, uint32_t(pixel.size()), {}};
    for (size_t i = 0; i < size_t(w) * h; i++)
        r.pixels.insert(r.pixels.end(), pixel.begin(), pixel.end());
    return r;
}

// Returns as many bytes as the raster has channels, so an RGB pixel never equals an RGBA one. At
// width 5, pixel (2, 1) is number 7 and starts at byte 7 * channels.
Bytes pixel_at(const Raster &r, uint32_t x, uint32_t y) {
    auto p = r.pixels.begin() + (size_t(y) * r.width + x) * r.channels;
    return Bytes(p, p + r.channels);
}

// A small RGB image whose file is valid; the bad-input cases edit its bytes.
Bytes good_png() {
    PngLayout layout;
    layout.width = 16, layout.height = 16;
    // Random rows hardly compress, so the IDAT chunk is long enough to be cut 40 bytes after its
    // start and still lose data.
    layout.rows = random_bytes(16 * 16 * 3, 7);
    return encode(layout);
}

// Loads, expecting success.
Raster load_ok(const std::string &path, std::vector<std::string> *warnings = nullptr) {
    // A caller that passes no warnings vector states that there must be none; one that passes it
    // gets them to check itself. A failed load is reported but does not stop the test.
    Raster out;
    std::vector<std::string> w;
    std::string error;
    EXPECT_TRUE(load_png(path, LoadOptions{}, out, w, error)) << error;
    if (warnings != nullptr)
        *warnings = w;
    else
        EXPECT_TRUE(w.empty());
    return out;
}

// ---- loading --------------------------------------------------------------------------------

TEST(LoadPng, RgbAndRgbaRoundTripBitForBit) {
    TempDir dir;
    for (uint32_t channels : {3u, 4u}) {
        Raster image = make_raster(37, 11, channels, channels); // alpha 0 keeps its colour too
        std::string path = dir / ("round" + std::to_string(channels) + ".png"), error;
        ASSERT_TRUE(save_png(path, image, error)) << error;
        Raster back = load_ok(path);
        EXPECT_EQ(back.width, 37u);
        EXPECT_EQ(back.height, 11u);
        EXPECT_EQ(back.channels, channels);
        EXPECT_EQ(back.pixels, image.pixels);
    }
}

// 13 x 9 is no multiple of Adam7's 8 x 8 pattern, so the passes end in partial blocks. The pixels
// must still come back in plain row order.
TEST(LoadPng, InterlacedFileGivesSamePixels) {
    TempDir dir;
    PngLayout layout;
    layout.width = 13, layout.height = 9, layout.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
    layout.rows = random_bytes(13 * 9 * 4, 3);
    layout.interlaced = true;
    write_bytes(dir / "i.png", encode(layout));
    EXPECT_EQ(load_ok(dir / "i.png").pixels, layout.rows);
}

// The file to write, then the channel count and bytes that loading it must give.
struct ExpandCase {
    const char *name;
    PngLayout layout;
    uint32_t channels;
    Bytes pixels;
};

TEST(LoadPng, PaletteAndColourKeyExpanded) {
    const std::vector<png_color> palette = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
    // The first field is a palette index and the last a grey level, neither used for an RGB file.
    // The layouts hold only its address, so it must outlive them.
    static const png_color_16 key = {0, 1, 2, 3, 0}; // RGB (1, 2, 3) is transparent
    // In the 2-bit case 0x18 is 00 01 10 00: indexes 0, 1, 2 and two bits of padding. In the tRNS
    // case indexes 2, 0, 1 get alphas 255, 0, 128, since the alpha list ends before colour 2. With
    // the colour key, (1, 2, 4) differs in one channel and stays opaque.
    std::vector<ExpandCase> cases = {
        {"palette",
         {3, 1, PNG_COLOR_TYPE_PALETTE, 8, {2, 0, 1}, palette, {}, false, nullptr},
         3,
         {70, 80, 90, 10, 20, 30, 40, 50, 60}},
        {"palette 2-bit",
         {3, 1, PNG_COLOR_TYPE_PALETTE, 2, {0x18}, palette, {}, false, nullptr},
         3,
         {10, 20, 30, 40, 50, 60, 70, 80, 90}},
        {"palette tRNS",
         {3, 1, PNG_COLOR_TYPE_PALETTE, 8, {2, 0, 1}, palette, {0, 128}, false, nullptr},
         4,
         {70, 80, 90, 255, 10, 20, 30, 0, 40, 50, 60, 128}},
        {"RGB colour key",
         {2, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 1, 2, 4}, {}, {}, false, &key},
         4,
         {1, 2, 3, 0, 1, 2, 4, 255}},
    };
    TempDir dir;
    for (const ExpandCase &c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(dir / "p.png", encode(c.layout));
        Raster r = load_ok(dir / "p.png");
        EXPECT_EQ(r.channels, c.channels);
        EXPECT_EQ(r.pixels, c.pixels);
    }
}

TEST(LoadPng, SixteenBitReducedWithWarning) {
    const uint16_t samples[] = {0x0000, 0xFFFF, 0x8080, 0x1234, 0x7F7F, 0x0101, 0x00FF, 0xABCD};
    PngLayout layout;
    layout.width = 2, layout.height = 1, layout.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
    layout.bit_depth = 16;
    Bytes expected;
    // Samples go in high byte first. 0x00FF tells rounding from dropping the low byte: (255 * 255
    // + 32767) / 65535 is 1, while its high byte is 0.
    for (uint16_t v : samples) {
        layout.rows.push_back(uint8_t(v >> 8));
        layout.rows.push_back(uint8_t(v));
        expected.push_back(uint8_t((v * 255u + 32767u) / 65535u)); // nearest 8-bit value
    }
    TempDir dir;
    write_bytes(dir / "deep.png", encode(layout));
    std::vector<std::string> warnings;
    Raster r = load_ok(dir / "deep.png", &warnings);
    EXPECT_EQ(r.channels, 4u);
    EXPECT_EQ(r.pixels, expected);
    // One warning for the whole file, however many samples were reduced.
    EXPECT_EQ(warnings,
              std::vector<std::string>{dir / "deep.png" + ": 16-bit channels reduced to 8 bits"});
}

TEST(LoadPng, SixteenBitReductionIsTheNearestValueForEverySample) {
    for (uint32_t v = 0; v <= 0xFFFF; v++) {
        const int64_t w = reduce_16_to_8(uint16_t(v));
        // The exact result is v * 255 / 65535; multiplying by 65535 keeps the comparison in whole
        // numbers. An error of at most 32767 is under half a step, and as 65535 is odd there are
        // no ties to settle.
        const int64_t off = std::abs(int64_t(v) * 255 - w * 65535); // 65535 x the error
        ASSERT_LE(off, 65535 / 2) << v << " -> " << w;
        // 65535 is 255 * 257, so multiples of 257 have an exact 8-bit value: 0x8080 is 128 * 257
        // and must give 128.
        if (v % 257 == 0) {
            ASSERT_EQ(w, v / 257);
        }
    }

    // A file holding every 16-bit value once, read with its samples kept and without, plain
    // and interlaced (which libpng decodes in passes over the whole image).
    PngLayout layout;
    // 128 x 128 pixels of 4 channels are 65536 samples, just enough for each 16-bit value to
    // appear once.
    layout.width = 128, layout.height = 128, layout.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
    layout.bit_depth = 16;
    std::vector<uint16_t> every(0x10000);
    Bytes reduced;
    for (uint32_t v = 0; v <= 0xFFFF; v++) {
        // An odd factor maps the 65536 values one to one when only the low 16 bits are kept. The
        // largest product, 65535 * 40503, still fits in 32 bits.
        every[v] = uint16_t((v * 40503u) & 0xFFFF); // every value, in a scattered order
        layout.rows.push_back(uint8_t(every[v] >> 8));
        layout.rows.push_back(uint8_t(every[v]));
        // reduce_16_to_8() was checked for all inputs above, so it can serve here as the reference
        // for what the loader does with a whole file.
        reduced.push_back(reduce_16_to_8(every[v]));
    }
    TempDir dir;
    for (bool interlaced : {false, true}) {
        SCOPED_TRACE(interlaced ? "interlaced" : "plain");
        layout.interlaced = interlaced;
        const std::string path = dir / "every.png";
        write_bytes(path, encode(layout));
        std::vector<std::string> warnings;
        Raster r = load_ok(path, &warnings);
        EXPECT_EQ(r.pixels, reduced);
        EXPECT_EQ(warnings, std::vector<std::string>{path + ": 16-bit channels reduced to 8 bits"});

        Bytes pixels;
        // The loader asks here for room for its 8-bit pixels, and the test keeps the buffer. The
        // pointer stays good only until pixels is resized again.
        auto storage = [&](uint32_t w, uint32_t h, uint32_t c) {
            pixels.resize(size_t(w) * h * c);
            return pixels.data();
        };
        LoadOptions keep;
        // With the samples kept, the reduced pixels still arrive in the buffer and the full ones
        // in extras.deep. Nothing is lost, so there must be no warning.
        keep.keep_16_bit = true;
        RasterView view;
        ImageExtras extras;
        std::string error;
        // load_ok() left the reduction warning in this vector, and it would fail the check for no
        // warnings below.
        warnings.clear();
        ASSERT_TRUE(load_png_into(path, keep, storage, view, extras, warnings, error)) << error;
        EXPECT_EQ(pixels, reduced);
        // The message is built only when the check fails, and then there is a first warning to
        // show.
        EXPECT_TRUE(warnings.empty()) << warnings[0];
        EXPECT_EQ(extras.deep.width, 128u);
        EXPECT_EQ(extras.deep.height, 128u);
        EXPECT_EQ(extras.deep.channels, 4u);
        EXPECT_TRUE(extras.deep.samples == every);
    }
}

// An index that the file's palette does not cover must not fail the load: the pixel reads as
// black, the image stays RGB, and one warning names the index.
TEST(LoadPng, PaletteIndexBeyondThePaletteIsReported) {
    PngLayout layout;
    layout.width = 3, layout.height = 1, layout.color_type = PNG_COLOR_TYPE_PALETTE;
    layout.rows = {1, 5, 0};
    layout.palette = {{10, 20, 30}, {40, 50, 60}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}};
    // libpng writes no index beyond the palette: cut the palette to 2 colours afterwards.
    Bytes png = encode(layout);
    const size_t plte = find_chunk(png, "PLTE");
    ASSERT_EQ(get_be32(&png[plte]), 18u);
    // The data starts at plte + 8; its first 6 bytes are the two colours kept, and the next 12 are
    // the four removed. The old CRC moves up behind them.
    png.erase(png.begin() + long(plte + 8 + 6), png.begin() + long(plte + 8 + 18));
    put_be32(&png[plte], 6);
    // The CRC now sits at plte + 8 + 6 and covers 4 type and 6 data bytes. Without a new length
    // and CRC the file would be damaged in other ways than the one under test.
    put_be32(&png[plte + 14], crc32_of(&png[plte + 4], 10));
    TempDir dir;
    write_bytes(dir / "indexed.png", png);
    std::vector<std::string> warnings;
    Raster r = load_ok(dir / "indexed.png", &warnings);
    EXPECT_EQ(r.pixels, (Bytes{40, 50, 60, 0, 0, 0, 10, 20, 30}));
    EXPECT_EQ(warnings, std::vector<std::string>{
                            dir / "indexed.png" +
                            ": palette index 5 is beyond the palette's 2 colours; its pixels "
                            "read as black"});
}

// make puts the bad input at the path it is given, or nothing at all for the missing file. reason
// is the message after the path and a colon.
struct BadInput {
    const char *name;
    std::function<void(const std::string &path)> make;
    std::string reason;
};

TEST(LoadPng, BadInputsRefusedWithMessage) {
    const Bytes good = good_png();
    const size_t idat = find_chunk(good, "IDAT");
    // The bytes are captured by value, because the returned function runs later, in the loop over
    // the cases, when b is gone.
    auto file = [](Bytes b) { return [b](const std::string &p) { write_bytes(p, b); }; };
    // Works on a fresh copy of the good file, so the damage of one case does not carry into the
    // next.
    auto edited = [&](std::function<void(Bytes &)> edit) {
        Bytes b = good;
        edit(b);
        return file(b);
    };
    auto grey = [](int type) {
        PngLayout s;
        s.color_type = type;
        // The layout is 1 x 1 at 8 bits: one byte for grey, two with alpha.
        s.rows.assign(type == PNG_COLOR_TYPE_GRAY ? 1 : 2, 0);
        return encode(s);
    };
    // The default limit equals 16384 x 16384. The sizes refused with it have products beyond 32
    // bits: 2147483647 squared would wrap to 1 in 32 bits and pass, so the count has to be made in
    // a wider type.
    const std::string too_big = " pixels exceeds the limit of 268435456 pixels (raise it with "
                                "--max-pixels)";
    std::vector<BadInput> cases = {
        {"missing", [](const std::string &) {}, "No such file or directory"},
        {"directory", [](const std::string &p) { fs::create_directory(p); }, "is a directory"},
        {"empty", file({}), "empty file"},
        {"text", file({'h', 'e', 'l', 'l', 'o', '\n'}), "not a PNG file"},
        {"JPEG", file({0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0}), "not a PNG file"},
        {"signature cut", file(Bytes(good.begin(), good.begin() + 5)), "truncated PNG data"},
        {"signature only", file(Bytes(good.begin(), good.begin() + 8)), "truncated PNG data"},
        {"cut in IHDR", file(Bytes(good.begin(), good.begin() + 20)), "truncated PNG data"},
        {"cut in IDAT", file(Bytes(good.begin(), good.begin() + long(idat) + 40)),
         "truncated PNG data"},
        {"no IEND", file(Bytes(good.begin(), good.end() - 12)), "truncated PNG data"},
        {"IHDR CRC", edited([](Bytes &b) { b[17] ^= 1; }), "PNG checksum error in IHDR"},
        {"IDAT CRC", edited([&](Bytes &b) { b[find_chunk(b, "IEND") - 1] ^= 1; }),
         "PNG checksum error in IDAT"},
        {"IDAT not zlib", edited([&](Bytes &b) {
             // Damages the first byte of the zlib stream, then renews the chunk's CRC. With the
             // old CRC the checksum would be reported, and the inflater's own message would not be
             // reached.
             b[idat + 8] ^= 0xFF;
             const size_t n = get_be32(&b[idat]);
             // The CRC follows the n data bytes and covers them and the 4 type bytes.
             put_be32(&b[idat + 8 + n], crc32_of(&b[idat + 4], n + 4));
         }),
         "damaged PNG data in IDAT: invalid window size"},
        {"zero width", file(with_size(good, 0, 16)),
         "damaged PNG header: image width is zero in IHDR"},
        {"grey", file(grey(PNG_COLOR_TYPE_GRAY)),
         "grey images are not supported: the filter works on RGB images"},
        {"grey alpha", file(grey(PNG_COLOR_TYPE_GRAY_ALPHA)),
         "grey images are not supported: the filter works on RGB images"},
        {"70000 square", file(with_size(good, 70000, 70000)), "70000 x 70000" + too_big},
        {"100000 square", file(with_size(good, 100000, 100000)), "100000 x 100000" + too_big},
        {"largest PNG", file(with_size(good, 0x7FFFFFFF, 0x7FFFFFFF)),
         "2147483647 x 2147483647" + too_big},
    };
    for (const BadInput &c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, since one makes a directory at in.png and another needs
        // nothing to be there.
        TempDir dir;
        const std::string path = dir / "in.png";
        c.make(path);
        Raster out{1, 1, 3, {1, 2, 3}};
        std::vector<std::string> warnings;
        std::string error;
        // Reset as late as possible, so that the blocks used to build and write the fixture do not
        // count.
        largest_new = 0;
        EXPECT_FALSE(load_png(path, LoadOptions{}, out, warnings, error));
        // A buffer for 70000 x 70000 RGB pixels would take 14.7 GB, so the refusal has to come
        // from the header alone. Blocks taken straight from malloc are not seen by this count.
        EXPECT_LT(largest_new.load(), size_t(1) << 20) << "no pixel buffer before the checks";
        EXPECT_EQ(error, path + ": " + c.reason);
        EXPECT_EQ(out.pixels, (Bytes{1, 2, 3})) << "the output is left alone";
    }
}

TEST(LoadPng, PixelLimitIsInclusive) {
    TempDir dir;
    write_bytes(dir / "in.png", good_png()); // 16 x 16
    Raster out;
    std::vector<std::string> warnings;
    std::string error;
    // The brace sets the first member of LoadOptions, the pixel limit. The image has exactly 256
    // pixels, so 256 lets it in and 255 does not.
    EXPECT_TRUE(load_png(dir / "in.png", LoadOptions{256}, out, warnings, error)) << error;
    EXPECT_FALSE(load_png(dir / "in.png", LoadOptions{255}, out, warnings, error));
    EXPECT_EQ(error, dir / "in.png" + ": 16 x 16 pixels exceeds the limit of 255 pixels "
                                      "(raise it with --max-pixels)");
}

// What a loader told its progress: (done, total) in the order called.
using ProgressCalls = std::vector<std::pair<uint64_t, uint64_t>>;

// Holds the calls to one fixed total, strictly rising counts and a last count equal to the total.
// A repeated or falling count fails.
void expect_rising_to(const ProgressCalls &calls, uint64_t total) {
    // Must be fatal: calls.back() below needs at least one call. It leaves only this helper, not
    // the test that called it.
    ASSERT_FALSE(calls.empty());
    for (size_t i = 0; i < calls.size(); i++) {
        EXPECT_EQ(calls[i].second, total) << i;
        if (i > 0) {
            EXPECT_GT(calls[i].first, calls[i - 1].first) << i;
        }
    }
    EXPECT_EQ(calls.back().first, total);
}

TEST(LoadPng, ProgressRisesToTheHeightAndLeavesThePixels) {
    auto file = [](uint32_t w, uint32_t h, int colour_type, int depth, bool interlaced) {
        PngLayout l;
        l.width = w, l.height = h, l.color_type = colour_type, l.bit_depth = depth;
        l.interlaced = interlaced;
        const uint32_t samples = colour_type == PNG_COLOR_TYPE_PALETTE     ? 1
                                 : colour_type == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                                                                           : 3;
        // depth / 8 gives the bytes of a sample, so this helper is for depths of 8 and 16 only.
        l.rows = random_bytes(size_t(w) * h * samples * (depth / 8), w * h);
        if (colour_type == PNG_COLOR_TYPE_PALETTE) {
            l.palette = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
            // Brings the random bytes down to the palette's three indexes; the unused ones would
            // otherwise lie beyond it.
            for (uint8_t &i : l.rows)
                i %= 3;
        }
        return encode(l);
    };
    struct Case {
        const char *name;
        Bytes file;
        uint32_t height;
        size_t least_calls; // the fast path tells a band of rows at a time
    };
    // The fast path takes what save_png writes; libpng's small files have a small zlib window.
    auto saved = [](const Raster &image) {
        TempDir dir;
        std::string error;
        EXPECT_TRUE(save_png(dir / "in.png", image, error)) << error;
        return read_bytes(dir / "in.png");
    };
    // 600 x 800 RGB is 1,440,000 bytes of rows, more than one MiB, so at least two bands are told.
    // Where libpng decodes, the least number of calls is the height. At one column wide, some
    // Adam7 passes hold no pixels, and the progress must still reach 19.
    const Case cases[] = {
        {"fast path, two bands", saved(make_raster(600, 800, 3, 1)), 800, 2}, // a MiB of rows
        {"fast path, RGBA", saved(make_raster(37, 11, 4, 2)), 11, 1},
        {"libpng", file(37, 11, PNG_COLOR_TYPE_RGB_ALPHA, 8, false), 11, 11},
        {"interlaced", file(13, 9, PNG_COLOR_TYPE_RGB_ALPHA, 8, true), 9, 9},
        {"interlaced, one column", file(1, 19, PNG_COLOR_TYPE_RGB, 8, true), 19, 19},
        {"16-bit", file(5, 4, PNG_COLOR_TYPE_RGB, 16, false), 4, 4},
        {"palette", file(9, 7, PNG_COLOR_TYPE_PALETTE, 8, false), 7, 7},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "in.png";
        write_bytes(path, c.file);
        Raster plain, told;
        // The 16-bit file warns at both loads, so warnings are gathered here but not checked.
        std::vector<std::string> warnings;
        std::string error;
        // Loaded first without a progress function, to give the pixels that the second load must
        // match.
        ASSERT_TRUE(load_png(path, LoadOptions{}, plain, warnings, error)) << error;
        ProgressCalls calls;
        LoadOptions opt;
        opt.progress = [&calls](uint64_t done, uint64_t total) { calls.emplace_back(done, total); };
        ASSERT_TRUE(load_png(path, opt, told, warnings, error)) << error;
        EXPECT_EQ(told.pixels, plain.pixels);
        expect_rising_to(calls, c.height);
        EXPECT_GE(calls.size(), c.least_calls);
    }
}

// ---- flattening -----------------------------------------------------------------------------

TEST(Flatten, TransparentLayerOverRgbLeavesItIdentical) {
    Raster bottom = make_raster(9, 4, 3, 1);
    Raster clear = make_raster(9, 4, 4, 2);
    // Only the alphas are cleared. The random colours stay, so a layer that let them through would
    // change the result.
    for (size_t i = 3; i < clear.pixels.size(); i += 4)
        clear.pixels[i] = 0;
    Raster out = flatten({{"mask", &clear}, {"image", &bottom}}, 9, 4);
    // An RGB layer at full opacity covers the whole image, so the result needs no alpha channel.
    EXPECT_EQ(out.channels, 3u);
    EXPECT_EQ(out.pixels, bottom.pixels);
}

TEST(Flatten, OpaqueMaskPixelReplaces) {
    Raster bottom = make_raster(5, 3, 3, 4);
    Raster mask = filled(5, 3, {9, 9, 9, 0});
    const Bytes red = {250, 10, 20, 255};
    // Pixel (2, 1) of a 5-wide image is number 7, so its four bytes start at 28.
    std::copy(red.begin(), red.end(), mask.pixels.begin() + (1 * 5 + 2) * 4);
    Raster out = flatten({{"mask", &mask}, {"image", &bottom}}, 5, 3);
    ASSERT_EQ(out.channels, 3u);
    for (uint32_t y = 0; y < 3; y++)
        for (uint32_t x = 0; x < 5; x++)
            EXPECT_EQ(pixel_at(out, x, y),
                      (x == 2 && y == 1 ? Bytes{250, 10, 20} : pixel_at(bottom, x, y)));
}

// One pixel per layer, with opacities in percent. The lengths of top, bottom and expected also fix
// how many channels each has.
struct MixCase {
    const char *name;
    Bytes top;
    double top_opacity;
    Bytes bottom;
    double bottom_opacity;
    Bytes expected;
};

TEST(Flatten, OpacityAndAlphaMix) {
    // At 50%, 255 over 100 is 177.5 and rounds to 178. Alpha 128 at 50% counts as about 0.251, and
    // 0.251 * 255 is 64. For two layers of alpha 128 the result's alpha is 0.502 + 0.502 * 0.498 =
    // 0.752, or 192, and red is 200 * 0.502 / 0.752, about 134.
    const std::vector<MixCase> cases = {
        {"RGB at 50%", {200, 0, 255}, 50, {100, 100, 100}, 100, {150, 50, 178}},
        {"alpha 128", {200, 0, 255, 128}, 100, {100, 100, 100}, 100, {150, 50, 178}},
        {"alpha 128 at 50%", {255, 255, 255, 128}, 50, {0, 0, 0}, 100, {64, 64, 64}},
        {"hidden by 0%", {255, 255, 255}, 0, {1, 2, 3}, 100, {1, 2, 3}},
        {"RGBA bottom", {0, 0, 0, 0}, 100, {10, 20, 30, 40}, 100, {10, 20, 30, 40}},
        {"RGB bottom at 50%", {0, 0, 0, 0}, 100, {10, 20, 30}, 50, {10, 20, 30, 128}},
        {"over half-transparent", {200, 0, 0, 128}, 100, {0, 0, 200, 128}, 100, {134, 0, 66, 192}},
    };
    for (const MixCase &c : cases) {
        SCOPED_TRACE(c.name);
        Raster top = filled(2, 2, c.top), bottom = filled(2, 2, c.bottom);
        Raster out =
            flatten({{"top", &top, c.top_opacity}, {"bottom", &bottom, c.bottom_opacity}}, 2, 2);
        EXPECT_EQ(out.channels, c.expected.size());
        EXPECT_EQ(out.pixels, filled(2, 2, c.expected).pixels);
    }
}

TEST(Flatten, HiddenLayersTakeNoPart) {
    Raster top = filled(2, 1, {255, 0, 0}), bottom = filled(2, 1, {0, 0, 255});
    Raster out = flatten({{"top", &top, 100, false}, {"bottom", &bottom}}, 2, 1);
    EXPECT_EQ(out.pixels, bottom.pixels);
    out = flatten({{"top", &top}, {"bottom", &bottom, 100, false}}, 2, 1);
    EXPECT_EQ(out.pixels, top.pixels);
    // With no visible layer the result is fully transparent: two RGBA pixels, eight zero bytes.
    out = flatten({{"top", &top, 100, false}}, 2, 1);
    EXPECT_EQ(out.channels, 4u);
    EXPECT_EQ(out.pixels, Bytes(8, 0));
}

// The random alphas matter here: at low alpha, a colour that is multiplied, rounded and divided
// again would come back changed.
TEST(Flatten, SingleRgbaLayerComesBackUnchanged) {
    Raster only = make_raster(17, 5, 4, 9);
    Raster out = flatten({{"only", &only}}, 17, 5);
    EXPECT_EQ(out.channels, 4u);
    EXPECT_EQ(out.pixels, only.pixels);
}

TEST(Flatten, ColoursUnderFullyTransparentPixelsAreKept) {
    Raster bottom = make_raster(6, 3, 4, 5);
    // Steps of 8 bytes hit the alphas of pixels 0, 2, 4 and so on. The width is even, so these are
    // columns 0, 2 and 4 of each row.
    for (size_t i = 3; i < bottom.pixels.size(); i += 8)
        bottom.pixels[i] = 0; // every other pixel fully transparent, its colour bytes kept
    Raster mask = filled(6, 3, {0, 0, 0, 0});
    const Bytes black = {0, 0, 0, 255};
    std::copy(black.begin(), black.end(), mask.pixels.begin() + (1 * 6 + 3) * 4);
    Raster out = flatten({{"mask", &mask}, {"image", &bottom}}, 6, 3);
    ASSERT_EQ(out.channels, 4u);
    for (uint32_t y = 0; y < 3; y++)
        for (uint32_t x = 0; x < 6; x++)
            EXPECT_EQ(pixel_at(out, x, y), (x == 3 && y == 1 ? black : pixel_at(bottom, x, y)))
                << x << "," << y;
}

// The alphas of a layer's row, by pattern: stretches of clear and opaque pixels that start and
// end anywhere within the eight-pixel blocks that compositing skips or copies whole, a mask's
// scattered marks, and any alpha at all.
enum class AlphaPattern { Clear, Opaque, Stretches, Marks, Any };

// Makes one row of random colours, with the alphas drawn by the pattern. RGB rows have no alpha,
// so the pattern makes no difference to them. Width 0 gives an empty row.
std::vector<uint8_t> layer_row(AlphaPattern pattern, uint32_t width, uint32_t channels,
                               std::mt19937 &rng) {
    std::vector<uint8_t> row(size_t(width) * channels);
    uint32_t left = 0;
    uint8_t stretch = 0;
    for (uint32_t x = 0; x < width; x++) {
        uint8_t *p = &row[size_t(x) * channels];
        for (uint32_t c = 0; c < 3; c++)
            p[c] = uint8_t(rng());
        if (channels == 3)
            continue;
        if (left == 0) {
            // Runs of 1 to 23 pixels can start and end inside a block of eight or cover whole
            // blocks. One run in five takes a random alpha; the others are opaque or clear with
            // equal chance.
            left = 1 + rng() % 23;
            stretch = rng() % 5 == 0 ? uint8_t(rng()) : rng() % 2 ? 255 : 0;
        }
        left--;
        switch (pattern) {
        case AlphaPattern::Clear: p[3] = 0; break;
        case AlphaPattern::Opaque: p[3] = 255; break;
        case AlphaPattern::Stretches: p[3] = stretch; break;
        case AlphaPattern::Marks: p[3] = rng() % 9 == 0 ? 255 : 0; break;
        // One pixel in three is forced to 0 or 255, which a plain random byte would rarely give;
        // the rest take any alpha.
        case AlphaPattern::Any: p[3] = uint8_t(rng() % 3 == 0 ? rng() % 2 * 255 : rng()); break;
        }
    }
    return row;
}

// composite_row_plain() is the reference for composite_row(): both start from the same two rows
// and must leave the same bytes. The widths fall just below, on and above 8 and 16, where whole
// blocks meet a remainder, and include an empty row.
TEST(Flatten, CompositingByBlocksGivesTheBytesOfPixelByPixel) {
    // A fixed seed gives the same rows in each run, so a failure can be repeated.
    std::mt19937 rng(41);
    const AlphaPattern patterns[] = {AlphaPattern::Clear, AlphaPattern::Opaque,
                                     AlphaPattern::Stretches, AlphaPattern::Marks,
                                     AlphaPattern::Any};
    for (LayerMode mode : {LayerMode::Normal, LayerMode::Replace})
        for (uint32_t src_channels : {3u, 4u})
            for (uint32_t dst_channels : {3u, 4u})
                for (double opacity : {1.0, 0.5, 0.999})
                    for (AlphaPattern pattern : patterns)
                        for (uint32_t width : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 1000u}) {
                            SCOPED_TRACE(std::string(mode == LayerMode::Replace ? "replacing, "
                                                                                : "normal, ") +
                                         std::to_string(src_channels) + " over " +
                                         std::to_string(dst_channels) + " channels, opacity " +
                                         std::to_string(opacity) + ", pattern " +
                                         std::to_string(int(pattern)) + ", width " +
                                         std::to_string(width));
                            for (int repeat = 0; repeat < 4; repeat++) {
                                const std::vector<uint8_t> src =
                                    layer_row(pattern, width, src_channels, rng);
                                std::vector<uint8_t> want =
                                    layer_row(AlphaPattern::Any, width, dst_channels, rng);
                                // Both functions write over their destination, so the copy has to
                                // be taken before the first one runs.
                                std::vector<uint8_t> got = want;
                                composite_row_plain(want.data(), dst_channels, src.data(),
                                                    src_channels, width, opacity, mode);
                                composite_row(got.data(), dst_channels, src.data(), src_channels,
                                              width, opacity, mode);
                                ASSERT_EQ(got, want);
                            }
                        }
}

// A mask's fix is its colour at the alpha of the pixel it fixes, whatever that alpha is; where
// the mask is clear the pixel is as it was, and its opacity mixes the colours alone.
TEST(Flatten, ReplacingLayerKeepsTheAlphaBelow) {
    // The alpha below is kept even where the mask's own differs: 255 over 7 gives 7. Mixing as a
    // normal layer would give the first case an alpha of 192. A mask alpha of 1 still brings in
    // the full colour, and 50% opacity gives (205 + 255) / 2 = 230.
    const std::vector<MixCase> cases = {
        {"over half-transparent", {205, 0, 0, 128}, 100, {255, 0, 0, 128}, 100, {205, 0, 0, 128}},
        {"over nearly clear", {205, 0, 0, 1}, 100, {255, 0, 0, 1}, 100, {205, 0, 0, 1}},
        {"over nearly opaque", {205, 0, 0, 254}, 100, {255, 0, 0, 254}, 100, {205, 0, 0, 254}},
        {"over opaque", {205, 0, 0, 255}, 100, {255, 0, 0, 255}, 100, {205, 0, 0, 255}},
        {"clear mask pixel", {0, 0, 0, 0}, 100, {255, 0, 0, 128}, 100, {255, 0, 0, 128}},
        {"its alpha is not the one below",
         {205, 0, 0, 255},
         100,
         {255, 0, 0, 7},
         100,
         {205, 0, 0, 7}},
        {"over RGB", {205, 0, 0, 128}, 100, {255, 0, 0}, 100, {205, 0, 0}},
        {"at 50%", {205, 0, 0, 128}, 50, {255, 0, 0, 128}, 100, {230, 0, 0, 128}},
        {"hidden by 0%", {205, 0, 0, 128}, 0, {255, 0, 0, 128}, 100, {255, 0, 0, 128}},
    };
    for (const MixCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Wide enough for whole blocks of eight and a remainder.
        Raster top = filled(19, 2, c.top), bottom = filled(19, 2, c.bottom);
        // The mode is set on the mask alone; the image below it keeps the default.
        OutputLayer mask{"mask", &top, c.top_opacity};
        mask.mode = LayerMode::Replace;
        Raster out = flatten({mask, {"image", &bottom, c.bottom_opacity}}, 19, 2);
        EXPECT_EQ(out.channels, c.expected.size());
        EXPECT_EQ(out.pixels, filled(19, 2, c.expected).pixels);
    }
}

// Size of the image, then size of the thumbnail it must give.
struct ThumbCase {
    uint32_t w, h, tw, th;
};

TEST(Thumbnail, FitsInSideKeepingAspect) {
    // The longer side is brought down to 256 and the other follows. 100 x 50 already fits and is
    // not enlarged. 1000 x 1 would shrink to a height of 0.256 and is held at 1, and 257 x 3 gives
    // 2.99, rounded to 3.
    for (ThumbCase c : std::vector<ThumbCase>{{600, 300, 256, 128},
                                              {300, 600, 128, 256},
                                              {100, 50, 100, 50},
                                              {1000, 1, 256, 1},
                                              {256, 256, 256, 256},
                                              {257, 3, 256, 3}}) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        Raster t = make_thumbnail(make_raster(c.w, c.h, 3, 5), 256);
        EXPECT_EQ(t.width, c.tw);
        EXPECT_EQ(t.height, c.th);
        EXPECT_EQ(t.pixels.size(), size_t(c.tw) * c.th * 3);
    }
}

// Each thumbnail pixel averages a 2 x 2 block. The left block has two opaque reds and two clear
// greens: the greens have no weight in the colour, which stays 100, 0, 0, but they halve the alpha
// to 127.5, rounded to 128. A plain average would give 50, 100, 0.
TEST(Thumbnail, AveragesWeightedByAlpha) {
    Raster image{4, 2, 4, {100, 0, 0, 255, 0, 200, 0, 0, 10, 10, 10, 255, 30, 30, 30, 255,
                           100, 0, 0, 255, 0, 200, 0, 0, 10, 10, 10, 255, 30, 30, 30, 255}};
    Raster t = make_thumbnail(image, 2);
    ASSERT_EQ(t.width, 2u);
    ASSERT_EQ(t.height, 1u);
    EXPECT_EQ(t.pixels, (Bytes{100, 0, 0, 128, 20, 20, 20, 255}));
}

// ---- OpenRaster -----------------------------------------------------------------------------

struct ZipCloser {
    // Discarding closes the archive without writing, which suits the read-only uses here and also
    // runs when a fatal check leaves the test early.
    void operator()(zip_t *z) const { zip_discard(z); }
};

// st.size is the uncompressed size, so one read must fill the buffer exactly; a short read or an
// error fails the check.
Bytes zip_entry(zip_t *z, zip_uint64_t index) {
    zip_stat_t st;
    EXPECT_EQ(zip_stat_index(z, index, 0, &st), 0);
    Bytes out(st.size);
    zip_file_t *f = zip_fopen_index(z, index, 0);
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(zip_fread(f, out.data(), out.size()), zip_int64_t(out.size()));
    zip_fclose(f);
    return out;
}

TEST(SaveOra, ArchiveHoldsEveryPart) {
    TempDir dir;
    Raster image = make_raster(600, 300, 3, 11);
    Raster mask = filled(600, 300, {0, 0, 0, 0});
    mask.pixels[3] = 255; // the top-left pixel turns black
    const std::vector<OutputLayer> layers = {{"vesk mask (pal, sat redux)", &mask},
                                             {"a <b> & \"c\" 'd'", &image, 50, false}};
    std::string path = dir / "out.ora", error;
    ASSERT_TRUE(save_ora(path, layers, 600, 300, error)) << error;
    // The finished archive must be the only file, with no temporary one left beside it.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"out.ora"});

    // ORA readers find the type at a fixed offset: a stored first entry without extra field.
    const Bytes raw = read_bytes(path);
    // A zip local header is 30 bytes; the 8-byte name and the 16 bytes of content follow, ending
    // at 54. An extra field or compression would move or change them.
    ASSERT_GT(raw.size(), 54u);
    EXPECT_EQ(std::string(raw.begin() + 30, raw.begin() + 54), "mimetypeimage/openraster");

    int err = 0;
    // ZIP_CHECKCONS makes libzip compare the local headers with the central directory, so a
    // mismatch between them fails the open.
    std::unique_ptr<zip_t, ZipCloser> z(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
    ASSERT_TRUE(z) << err;
    const std::vector<std::string> names = {"mimetype",        "stack.xml",
                                            "data/layer0.png", "data/layer1.png",
                                            "mergedimage.png", "Thumbnails/thumbnail.png"};
    ASSERT_EQ(zip_get_num_entries(z.get(), 0), zip_int64_t(names.size()));
    for (size_t i = 0; i < names.size(); i++)
        EXPECT_EQ(zip_get_name(z.get(), i, 0), names[i]);
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(z.get(), 0, 0, &st), 0);
    EXPECT_EQ(st.comp_method, ZIP_CM_STORE);
    EXPECT_EQ(zip_entry(z.get(), 0), (Bytes{'i', 'm', 'a', 'g', 'e', '/', 'o', 'p', 'e', 'n', 'r',
                                            'a', 's', 't', 'e', 'r'}));

    const Bytes xml_bytes = zip_entry(z.get(), 1);
    const std::string xml(xml_bytes.begin(), xml_bytes.end());
    const size_t first = xml.find("name=\"vesk mask (pal, sat redux)\" src=\"data/layer0.png\"");
    // The five characters special to XML must come out as entities. The layer's 50 percent is
    // written as 0.5, and its false visibility flag as hidden.
    const size_t second = xml.find("name=\"a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos;\" "
                                   "src=\"data/layer1.png\" x=\"0\" y=\"0\" opacity=\"0.5\" "
                                   "visibility=\"hidden\"");
    EXPECT_NE(first, std::string::npos) << xml;
    EXPECT_NE(second, std::string::npos) << xml;
    EXPECT_LT(first, second) << "top layer first";
    EXPECT_NE(xml.find("<image version=\"0.0.3\" w=\"600\" h=\"300\">"), std::string::npos);

    struct Expected {
        uint32_t w, h;
        const Raster *pixels;
    };
    // Flattened here from the same layers, so the stored merged image is compared with what
    // flatten() gives.
    const Raster merged = flatten(layers, 600, 300);
    // In archive order. The thumbnail has no raster to compare with, so only its size is checked.
    const Expected expected[] = {
        {600, 300, &mask}, {600, 300, &image}, {600, 300, &merged}, {256, 128, nullptr}};
    // The first two entries are the type and the XML, so the images start at index 2. Going
    // through load_ok() also shows that they load without warnings.
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(names[i + 2]);
        write_bytes(dir / "part.png", zip_entry(z.get(), i + 2));
        Raster part = load_ok(dir / "part.png");
        EXPECT_EQ(part.width, expected[i].w);
        EXPECT_EQ(part.height, expected[i].h);
        if (expected[i].pixels != nullptr) {
            EXPECT_EQ(part.pixels, expected[i].pixels->pixels);
        }
    }
    // The image layer is hidden, so the merged image is the mask alone.
    EXPECT_EQ(merged.channels, 4u);
    EXPECT_EQ(pixel_at(merged, 0, 0), (Bytes{0, 0, 0, 255}));
}

TEST(SaveOra, NamesThatXmlCannotHoldAreReplaced) {
    TempDir dir;
    Raster image = filled(1, 1, {1, 2, 3});
    std::string path = dir / "n.ora", error;
    // A tab is allowed in XML but is written as a character reference, since a raw one in an
    // attribute is read back as a space. The control byte 1 and the stray 0xFF each become U+FFFD,
    // and the valid UTF-8 pair after them is kept.
    ASSERT_TRUE(save_ora(path, {{"tab\there\x01 \xff\xc3\xa9", &image}}, 1, 1, error)) << error;
    int err = 0;
    std::unique_ptr<zip_t, ZipCloser> z(zip_open(path.c_str(), ZIP_RDONLY, &err));
    ASSERT_TRUE(z);
    const Bytes xml = zip_entry(z.get(), 1);
    EXPECT_NE(std::string(xml.begin(), xml.end())
                  .find("name=\"tab&#9;here\xEF\xBF\xBD \xEF\xBF\xBD\xc3\xa9\""),
              std::string::npos);
}

TEST(SaveOra, LayersOfTheWrongSizeRefused) {
    TempDir dir;
    Raster small = filled(2, 2, {1, 2, 3});
    std::string error;
    EXPECT_FALSE(save_ora(dir / "x.ora", {{"small", &small}}, 3, 2, error));
    EXPECT_EQ(error, dir / "x.ora" + ": layer \"small\" is 2 x 2, the image 3 x 2");
    // The refusal comes without leaving even a partial file.
    EXPECT_TRUE(dir.names().empty());
}

// ---- atomic writes --------------------------------------------------------------------------

using Saver = std::function<bool(const std::string &path, std::string &error)>;

struct SaverCase {
    const char *name;
    Saver save;
};

// The functions hold image by reference, so it must outlive the returned list. The ORA one saves
// it as a single layer of the image's own size.
std::vector<SaverCase> savers(const Raster &image) {
    return {{"PNG", [&](const std::string &p, std::string &e) { return save_png(p, image, e); }},
            {"ORA", [&](const std::string &p, std::string &e) {
                 return save_ora(p, {{"image", &image}}, image.width, image.height, e);
             }}};
}

TEST(AtomicSave, UnwritablePlacesLeaveNothingBehind) {
    const Raster image = make_raster(8, 8, 3, 1);
    for (const SaverCase &s : savers(image)) {
        SCOPED_TRACE(s.name);
        TempDir dir;
        write_bytes(dir / "file", {1});
        fs::create_directory(dir / "sub");
        // A missing parent, a parent that is a regular file, and a target that is itself a
        // directory.
        const std::pair<std::string, std::string> cases[] = {
            {dir / "missing/x", "cannot create file: No such file or directory"},
            {dir / "file/x", "cannot create file: Not a directory"},
            {dir / "sub", "is a directory"},
        };
        for (const auto &[path, reason] : cases) {
            std::string error;
            EXPECT_FALSE(s.save(path, error));
            EXPECT_EQ(error, path + ": " + reason);
        }
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"file", "sub"}));
        // A save to sub must not leave a temporary file inside it, and the regular file must keep
        // its one byte.
        EXPECT_TRUE(fs::is_empty(dir / "sub"));
        EXPECT_EQ(read_bytes(dir / "file"), Bytes{1});
    }
}

// Writes past a small file-size limit fail with EFBIG, part-way through, even for root.
struct FileSizeLimit {
    rlimit saved;
    explicit FileSizeLimit(rlim_t bytes) {
        // By default SIGXFSZ ends the process; with it ignored, the write returns an error that
        // the saver can report.
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limit = saved;
        // Only the soft limit is lowered. The hard one stays, so the destructor can raise the soft
        // limit again without privileges.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved); }
};

TEST(AtomicSave, FailureMidWayKeepsTheOldFile) {
    const Raster noise = make_raster(200, 200, 3, 2); // about 120 kB of PNG
    for (const SaverCase &s : savers(noise)) {
        SCOPED_TRACE(s.name);
        TempDir dir;
        const Bytes old = {'o', 'l', 'd'};
        write_bytes(dir / "out", old);
        std::string error;
        {
            // 32 KiB is well below the 120,000 random bytes of the image, so writing starts and
            // then fails. The scope ends before the second save, which needs the limit lifted.
            FileSizeLimit limit(32 << 10);
            EXPECT_FALSE(s.save(dir / "out", error));
        }
        EXPECT_EQ(error, dir / "out" + ": cannot write file: File too large");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"out"});
        EXPECT_EQ(read_bytes(dir / "out"), old);

        // The same save without the limit must replace the old file, which shows that the failed
        // attempt left nothing in its way.
        EXPECT_TRUE(s.save(dir / "out", error)) << error;
        EXPECT_EQ(dir.names(), std::vector<std::string>{"out"});
        EXPECT_GT(read_bytes(dir / "out").size(), size_t(100) << 10);
    }
}

TEST(SavePng, BadRastersRefused) {
    TempDir dir;
    // Each raster has one thing wrong: the 2-channel one has the right 8 bytes, the empty one
    // needs none, and the last has 11 where 2 x 2 x 3 needs 12. The message can therefore be tied
    // to that one check.
    const std::pair<Raster, std::string> cases[] = {
        {Raster{2, 2, 2, Bytes(8)}, "2-channel images cannot be saved (RGB or RGBA only)"},
        {Raster{0, 2, 3, {}}, "cannot save an image of 0 x 2 pixels"},
        {Raster{2, 2, 3, Bytes(11)}, "the pixel buffer does not match 2 x 2 x 3"},
    };
    for (const auto &[raster, reason] : cases) {
        std::string error;
        EXPECT_FALSE(save_png(dir / "x.png", raster, error));
        EXPECT_EQ(error, dir / "x.png" + ": " + reason);
    }
    EXPECT_TRUE(dir.names().empty());
}

} // namespace
