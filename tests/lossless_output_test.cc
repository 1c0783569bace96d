// What `vesk run` keeps of its input in every output, end to end: the bytes of each pixel the
// filter left alone (colour under transparency included), the input's metadata chunks, 16-bit
// samples, and the alpha of every pixel a strict run fixes, which then passes a check.
#include <gtest/gtest.h>

#include <png.h>
#include <zip.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/image/image_files.h"
#include "tests/command_fixture.h"
#include "tests/json_lines.h"

namespace {

namespace fs = std::filesystem;
using namespace vesk::host;
using Bytes = std::vector<uint8_t>;

// Runs the command on small PNG files made here and compares what comes out with what went in.
// Inputs are written by save_png, by libpng directly for 16-bit samples, or by splicing chunks
// into a finished file; outputs are read back from PNG files or from entries of an OpenRaster
// archive. The tests work in the fixture's directory under fixed names such as out.png and
// entry.png, so a later run replaces an earlier result and the order of runs and loads matters.
struct ZipCloser {
    void operator()(zip_t *z) const { zip_discard(z); }
};

// The named entry of a zip archive, or nothing when it cannot be read.
Bytes zip_entry(const fs::path &archive, const std::string &name) {
    int err = 0;
    // The unique_ptr closes the archive on the early returns below as well, and zip_discard does
    // so without writing anything back.
    std::unique_ptr<zip_t, ZipCloser> z(zip_open(archive.c_str(), ZIP_RDONLY, &err));
    if (!z)
        return {};
    zip_stat_t st;
    if (zip_stat(z.get(), name.c_str(), 0, &st) != 0)
        return {};
    // The size is that of the uncompressed entry, so one read can fetch it whole.
    Bytes out(st.size);
    zip_file_t *f = zip_fopen(z.get(), name.c_str(), 0);
    if (f == nullptr)
        return {};
    const zip_int64_t got = zip_fread(f, out.data(), out.size());
    zip_fclose(f);
    // zip_fread gives -1 on failure, which the signed comparison keeps apart from a real length. A
    // short read also gives an empty result, so callers see either the complete entry or nothing.
    return got == zip_int64_t(out.size()) ? out : Bytes{};
}

class Lossless : public CommandTest {
  protected:
    // A failed load is recorded as a test failure, but the raster is still returned, so the checks
    // that follow in the caller run on it.
    Raster load(const fs::path &p) {
        Raster r;
        std::vector<std::string> warnings;
        std::string error;
        EXPECT_TRUE(load_png(p.string(), {}, r, warnings, error)) << p << ": " << error;
        return r;
    }
    // A PNG inside an OpenRaster output, loaded through a file of its own.
    Raster load_entry(const std::string &ora, const std::string &entry) {
        const Bytes png = zip_entry(path(ora), entry);
        EXPECT_FALSE(png.empty()) << ora << ": " << entry;
        // The stream is a temporary, closed at the end of this statement, so the bytes are on file
        // before load() opens it. The next call overwrites entry.png; the raster returned earlier
        // is already in memory.
        std::ofstream(path("entry.png"), std::ios::binary)
            .write(reinterpret_cast<const char *>(png.data()), std::streamsize(png.size()));
        return load(path("entry.png"));
    }
};

// The bytes of pixel i, counted across rows: with 4 channels, pixel 2 is bytes 8 to 11. The index
// must lie inside the raster.
Bytes pixel(const Raster &r, size_t i) {
    return Bytes(r.pixels.begin() + long(i * r.channels),
                 r.pixels.begin() + long((i + 1) * r.channels));
}

// One unsafe pixel (pure red, which the filter corrects) among pixels it leaves alone: opaque,
// half and fully transparent, with colours under the transparent ones.
Raster transparent_fixture() {
    // Pixels 1 and 3 share the colour 90, 100, 110 with alpha 0 and 128, and pixel 4 has 7, 8, 9
    // under alpha 0. An output that cleared or premultiplied colour under transparency would
    // differ here.
    return Raster{6, 1, 4, {255, 0,   0,   255, 90, 100, 110, 0, 50, 60, 70, 255,
                            90,  100, 110, 128, 7,  8,   9,   0, 0,  0,  0,  0}};
}
constexpr size_t UNSAFE = 0;

TEST_F(Lossless, UnchangedPixelsKeepTheirBytesInEveryOutput) {
    const Raster input = transparent_fixture();
    std::string error;
    ASSERT_TRUE(save_png(path("in.png").string(), input, error)) << error;

    struct Output {
        const char *what;
        std::string args;
        std::function<Raster()> image; // the image as the output holds it
        bool corrected = true;         // whether it holds the corrected pixel
    };
    const std::vector<Output> outputs = {
        {"PNG in place", "--in-place -o out.png", [this] { return load(path("out.png")); }},
        {"PNG from a new layer", "--mask mask.png -o out.png",
         [this] { return load(path("out.png")); }},
        {"OpenRaster in place: the layer", "--in-place -o out.ora",
         [this] { return load_entry("out.ora", "data/layer0.png"); }},
        {"OpenRaster in place: the merged image", "--in-place -o out.ora",
         [this] { return load_entry("out.ora", "mergedimage.png"); }},
        {"OpenRaster from a new layer: the input's layer", "-o out.ora",
         [this] { return load_entry("out.ora", "data/layer1.png"); }, false},
        {"OpenRaster from a new layer: the merged image", "-o out.ora",
         [this] { return load_entry("out.ora", "mergedimage.png"); }},
    };
    for (const Output &o : outputs) {
        SCOPED_TRACE(o.what);
        ASSERT_EQ(vesk("run in.png -q " + o.args), 1) << err;
        const Raster out = o.image();
        ASSERT_EQ(out.channels, 4u);
        ASSERT_EQ(out.pixels.size(), input.pixels.size());
        for (size_t i = 0; i < 6; i++)
            if (i == UNSAFE && o.corrected)
                EXPECT_NE(pixel(out, i), pixel(input, i));
            else
                EXPECT_EQ(pixel(out, i), pixel(input, i)) << "pixel " << i;
    }

    // The mask, alone and as the top layer: the corrected pixel, nothing elsewhere.
    ASSERT_EQ(vesk("run in.png -q --mask mask.png -o out.ora"), 1) << err;
    const Raster mask = load(path("mask.png")), fixed = load(path("out.png"));
    EXPECT_EQ(load_entry("out.ora", "data/layer0.png").pixels, mask.pixels);
    for (size_t i = 0; i < 6; i++)
        EXPECT_EQ(pixel(mask, i), i == UNSAFE ? pixel(fixed, i) : Bytes(4, 0)) << "pixel " << i;
}

// ---- 16-bit files, written and read with libpng as they are stored -----------------------

struct Deep {
    // Samples are interleaved by channel and stored row after row. A depth of 0 means that nothing
    // was read.
    uint32_t width = 0, height = 0, channels = 0, depth = 0;
    std::vector<uint16_t> samples; // 8-bit files too, a sample each
};

// The write callback for libpng: the pointer given to png_set_write_fn comes back here as the
// Bytes to append to, so the file is built in memory.
void to_bytes(png_structp png, png_bytep data, size_t size) {
    auto *out = static_cast<Bytes *>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}

// libpng leaves by longjmp: nothing with a destructor lives in these frames.
int write_deep_c(png_structp png, png_infop info, const Deep *d, png_bytepp rows) {
    // An error in the libpng calls below jumps back here and setjmp then returns non-zero. The
    // jump target is valid only while this function is active, so those calls have to be made from
    // this frame.
    if (setjmp(png_jmpbuf(png)))
        return -1;
    png_set_IHDR(png, info, d->width, d->height, 16,
                 d->channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return 0;
}

int read_stored_c(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png)))
        return -1;
    // The identity transform leaves depth and byte order as stored. The rows it allocates belong
    // to info and go away with it.
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    return 0;
}

void write_deep(const fs::path &p, const Deep &d) {
    Bytes file, be;
    // PNG stores 16-bit samples with the high byte first, and no swap is set for the writer:
    // 0x1234 goes in as 0x12, 0x34.
    for (uint16_t v : d.samples)
        be.insert(be.end(), {uint8_t(v >> 8), uint8_t(v)});
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &file, to_bytes, nullptr);
    std::vector<png_bytep> rows;
    // The row pointers point into be, which must not grow from here until the image is written.
    // For the deep input a row is 4 * 4 * 2 = 32 bytes.
    for (uint32_t y = 0; y < d.height; y++)
        rows.push_back(be.data() + size_t(y) * d.width * d.channels * 2);
    EXPECT_EQ(write_deep_c(png, info, &d, rows.data()), 0);
    png_destroy_write_struct(&png, &info);
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));
}

// The samples as the file stores them, at its own depth.
Deep read_stored(const fs::path &p) {
    // Returned as it is, with depth 0 and no samples, when the file cannot be opened or libpng
    // rejects it; the callers' checks on depth then fail.
    Deep d;
    FILE *f = std::fopen(p.c_str(), "rb");
    if (f == nullptr)
        return d;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    if (read_stored_c(png, info) == 0) {
        d.width = png_get_image_width(png, info);
        d.height = png_get_image_height(png, info);
        d.channels = png_get_channels(png, info);
        d.depth = png_get_bit_depth(png, info);
        png_bytepp rows = png_get_rows(png, info);
        // Copies the samples out before the read struct is destroyed, since the rows are freed
        // with it. At 16 bits two bytes make one sample: 0x9A and 0xBC give 0x9ABC.
        for (uint32_t y = 0; y < d.height; y++)
            for (size_t i = 0; i < size_t(d.width) * d.channels; i++)
                d.samples.push_back(d.depth == 16
                                        ? uint16_t(rows[y][2 * i] << 8 | rows[y][2 * i + 1])
                                        : rows[y][i]);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return d;
}

TEST_F(Lossless, SixteenBitInputStaysSixteenBit) {
    // The unsafe pixel first, then pixels the filter leaves alone, whose samples no 8-bit
    // value gives back; one of them fully transparent, one half.
    const Deep input{4,
                     1,
                     4,
                     16,
                     {0xFFFF, 0, 0, 0xFFFF, 0x1234, 0x5678, 0x9ABC, 0xFFFF, 0x0102, 0x0304, 0x0506,
                      0, 0x8001, 0x7FFE, 0x4000, 0x8000}};
    write_deep(path("deep.png"), input);
    // The same pixels at 8 bits: what the filter works on, and what it makes of them.
    Raster eight{4, 1, 4, {}};
    for (uint16_t v : input.samples)
        eight.pixels.push_back(reduce_16_to_8(v));
    std::string error;
    ASSERT_TRUE(save_png(path("eight.png").string(), eight, error)) << error;
    ASSERT_EQ(vesk("run eight.png -q --in-place -o fixed8.png"), 1) << err;
    const Raster fixed8 = load(path("fixed8.png"));
    ASSERT_NE(pixel(fixed8, 0), pixel(eight, 0)) << "the filter corrects the first pixel";
    std::vector<uint16_t> expected = input.samples;
    for (int c = 0; c < 4; c++)
        expected[size_t(c)] = uint16_t(fixed8.pixels[size_t(c)] * 257);

    struct Output {
        const char *what;
        std::string args, file, entry; // entry: in an OpenRaster file
        std::vector<uint16_t> samples;
    };
    const std::vector<Output> outputs = {
        {"PNG in place", "--in-place -o out.png", "out.png", "", expected},
        {"PNG from a new layer", "-o out.png", "out.png", "", expected},
        {"OpenRaster in place: the layer", "--in-place -o out.ora", "out.ora", "data/layer0.png",
         expected},
        {"OpenRaster in place: the merged image", "--in-place -o out.ora", "out.ora",
         "mergedimage.png", expected},
        {"OpenRaster from a new layer: the input's layer", "-o out.ora", "out.ora",
         "data/layer1.png", input.samples},
        {"OpenRaster from a new layer: the merged image", "-o out.ora", "out.ora",
         "mergedimage.png", expected},
    };
    for (const Output &o : outputs) {
        SCOPED_TRACE(o.what);
        ASSERT_EQ(vesk("run deep.png -q " + o.args), 1) << err;
        EXPECT_EQ(err.find("16"), std::string::npos) << "no word of a reduction: " << err;
        fs::path file = path(o.file);
        if (!o.entry.empty()) {
            const Bytes png = zip_entry(file, o.entry);
            file = path("entry.png");
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char *>(png.data()), std::streamsize(png.size()));
        }
        const Deep out = read_stored(file);
        EXPECT_EQ(out.depth, 16u);
        EXPECT_EQ(out.channels, 4u);
        EXPECT_EQ(out.samples, o.samples);
    }

    // The mask is the filter's own: 8 bits, as it made them.
    ASSERT_EQ(vesk("run deep.png -q --mask mask.png -o out.ora"), 1) << err;
    EXPECT_EQ(read_stored(path("mask.png")).depth, 8u);
    EXPECT_EQ(load(path("mask.png")).pixels, load_entry("out.ora", "data/layer0.png").pixels);
}

// ---- metadata chunks ------------------------------------------------------------------------

// The chunks of a PNG, as "type" or "type=data" for the listed types, in file order.
std::vector<std::string> chunk_list(const Bytes &png) {
    std::vector<std::string> out;
    // Skips the 8-byte signature. A chunk is 4 bytes of length, 4 of type, the data and 4 of CRC,
    // so 12 + n in all: IHDR with 13 data bytes runs from 8 to 33. Empty input gives an empty
    // list.
    for (size_t at = 8; at + 12 <= png.size();) {
        const size_t n = size_t(png[at]) << 24 | size_t(png[at + 1]) << 16 |
                         size_t(png[at + 2]) << 8 | png[at + 3];
        const std::string type(png.begin() + long(at + 4), png.begin() + long(at + 8));
        // A run of IDAT chunks is listed once, so the result does not depend on how the encoder
        // split the pixel data.
        if (type != "IDAT" || out.empty() || out.back() != "IDAT")
            out.push_back(
                type == "tEXt" || type == "iTXt"
                    ? type + "=" +
                          std::string(png.begin() + long(at + 8), png.begin() + long(at + 8 + n))
                    : type);
        at += 12 + n;
    }
    return out;
}

// A chunk as it is stored, CRC and all.
Bytes stored_chunk(const std::string &type, const std::string &data) {
    Bytes c = {uint8_t(data.size() >> 24), uint8_t(data.size() >> 16), uint8_t(data.size() >> 8),
               uint8_t(data.size())};
    c.reserve(12 + data.size());
    c.insert(c.end(), type.begin(), type.end());
    c.insert(c.end(), data.begin(), data.end());
    const uint32_t crc = uint32_t(crc32(0, c.data() + 4, uInt(4 + data.size())));
    c.insert(c.end(), {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
    return c;
}

TEST_F(Lossless, MetadataReachesEveryPngOutput) {
    std::string error;
    ASSERT_TRUE(save_png(path("plain.png").string(), transparent_fixture(), error)) << error;
    std::ifstream in(path("plain.png"), std::ios::binary);
    Bytes png(std::istreambuf_iterator<char>(in), {});
    // After IHDR (8 + 25 bytes): colour, size, text and an animation; before IEND, more text.
    const std::string profile("sRGB\0\0\x78\x9c\x03\0\0\0\0\x01", 14);
    Bytes before, after;
    for (const Bytes &c :
         {stored_chunk("gAMA", std::string("\0\0\xb1\x8f", 4)), stored_chunk("iCCP", profile),
          stored_chunk("pHYs", std::string("\0\0\x0b\x13\0\0\x0b\x13\x01", 9)),
          stored_chunk("tEXt", std::string("Title\0bars", 10)),
          stored_chunk("acTL", std::string(8, '\0'))})
        before.insert(before.end(), c.begin(), c.end());
    after = stored_chunk("iTXt", std::string("A\0\0\0\0\0b", 7));
    png.insert(png.end() - 12, after.begin(), after.end());
    png.insert(png.begin() + 33, before.begin(), before.end());
    std::ofstream(path("in.png"), std::ios::binary)
        .write(reinterpret_cast<const char *>(png.data()), std::streamsize(png.size()));

    ASSERT_EQ(vesk("run in.png -q --mask mask.png -o out.png"), 1) << err;
    EXPECT_NE(err.find("in.png: the output leaves out acTL"), std::string::npos) << err;
    ASSERT_EQ(vesk("run in.png -q -o out.ora"), 1) << err;
    const std::vector<std::string> carried = {"IHDR",
                                              "gAMA",
                                              "iCCP",
                                              "pHYs",
                                              std::string("tEXt=Title\0bars", 15),
                                              "IDAT",
                                              std::string("iTXt=A\0\0\0\0\0b", 12),
                                              "IEND"};
    const std::vector<std::string> bare = {"IHDR", "IDAT", "IEND"};
    auto file = [&](const char *name) {
        std::ifstream in(path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(chunk_list(file("out.png")), carried);
    EXPECT_EQ(chunk_list(file("mask.png")), carried);
    EXPECT_EQ(chunk_list(zip_entry(path("out.ora"), "mergedimage.png")), carried);
    EXPECT_EQ(chunk_list(zip_entry(path("out.ora"), "data/layer0.png")), bare);
    EXPECT_EQ(chunk_list(zip_entry(path("out.ora"), "data/layer1.png")), bare);
}

// ---- strict fixes at every alpha -----------------------------------------------------------

// The alphas a fix must keep: none, the least and the most short of opaque, either side of half,
// and opaque.
const uint8_t FIX_ALPHAS[] = {0, 1, 127, 128, 254, 255};

struct Strict {
    std::string standard, action;
    std::string args() const { return " --strict --standard " + standard + " --action " + action; }
};

std::vector<Strict> every_strict_run() {
    std::vector<Strict> runs;
    for (const char *standard : {"ntsc", "pal"})
        for (const char *action : {"luminance", "saturation", "blacken"})
            runs.push_back({standard, action});
    return runs;
}

const char *const TARGETS[] = {"", " --in-place"};

uint8_t alpha_of(const Raster &r, size_t i) {
    return r.channels == 4 ? r.pixels[i * 4 + 3] : 255;
}

bool same_pixel(const Raster &a, const Raster &b, size_t i) {
    return std::memcmp(&a.pixels[i * a.channels], &b.pixels[i * b.channels], a.channels) == 0;
}

// Pixels whose bytes differ.
uint64_t differing(const Raster &a, const Raster &b) {
    uint64_t n = 0;
    for (size_t i = 0; i < size_t(a.width) * a.height; i++)
        n += !same_pixel(a, b, i);
    return n;
}

class StrictAlpha : public Lossless {
  protected:
    // The first line of what vesk printed with --json.
    nlohmann::json line() const {
        const std::vector<nlohmann::json> lines = json_lines(out);
        return lines.empty() ? nlohmann::json() : lines[0];
    }
    uint64_t unsafe_in(const std::string &file, const Strict &s) {
        EXPECT_EQ(vesk("check -q --json " + file + " --standard " + s.standard), 0) << out << err;
        return line().value("unsafe_pixels", uint64_t(1));
    }
    // What a fixed image must be of its input: nothing unsafe that shows, each alpha as it was,
    // and the run's count of changed pixels those that differ.
    void expect_fixed(const Raster &in, const Raster &fixed, const std::string &file,
                      const Strict &s, uint64_t changed) {
        ASSERT_EQ(fixed.pixels.size(), in.pixels.size()) << file;
        EXPECT_EQ(unsafe_in(file, s), 0u) << file;
        uint64_t alphas = 0;
        for (size_t i = 0; i < size_t(in.width) * in.height; i++)
            alphas += alpha_of(fixed, i) != alpha_of(in, i);
        EXPECT_EQ(alphas, 0u) << file << ": alphas changed";
        EXPECT_EQ(changed, differing(in, fixed)) << file;
    }
    Raster load_any(const fs::path &p) {
        Raster r;
        std::vector<std::string> warnings;
        std::string error;
        EXPECT_TRUE(load_image(p.string(), {}, r, warnings, error)) << p << ": " << error;
        return r;
    }
};

// Every colour once, 4096 x 4096, at the alphas in stretches of eight pixels (those that
// flattening copies or skips whole) whose order moves on from row to row: every fix of every
// colour, at each alpha for a sixth of them, in the file a check reads.
TEST_F(StrictAlpha, EveryColourFixedKeepsItsAlphaAndPasses) {
    Raster in{4096, 4096, 4, {}};
    in.pixels.resize(size_t(4096) * 4096 * 4);
    for (uint32_t i = 0; i < 1u << 24; i++) {
        uint8_t *p = &in.pixels[size_t(i) * 4];
        p[0] = uint8_t(i >> 16);
        p[1] = uint8_t(i >> 8);
        p[2] = uint8_t(i);
        p[3] = FIX_ALPHAS[(i % 4096 / 8 + i / 4096) % 6];
    }
    std::string error;
    ASSERT_TRUE(save_png(path("all.png").string(), in, error)) << error;
    for (const Strict &s : every_strict_run()) {
        Raster fixed[2];
        for (int t = 0; t < 2; t++) {
            SCOPED_TRACE(s.args() + TARGETS[t]);
            ASSERT_EQ(vesk("run -q --json all.png -o out.png" + s.args() + TARGETS[t]), 0) << err;
            const uint64_t changed = line().at("changed_pixels");
            fixed[t] = load(path("out.png"));
            expect_fixed(in, fixed[t], "out.png", s, changed);
        }
        // Into a new layer or in place, a pixel that shows is fixed alike.
        uint64_t unlike = 0;
        for (size_t i = 0; i < size_t(1) << 24; i++)
            unlike += alpha_of(in, i) != 0 && !same_pixel(fixed[0], fixed[1], i);
        EXPECT_EQ(unlike, 0u) << s.args();
    }
}

// Colours on a grid, each at every alpha, through every output a run writes: a flattened PNG
// and TIFF, an OpenRaster file's merged image, a batch's files, bare frames, and 16-bit PNGs and
// TIFFs with 16-bit alphas.
TEST_F(StrictAlpha, EveryOutputKeepsTheAlphaOfItsFixes) {
    Raster in{0, 0, 4, {}};
    for (int r = 0; r < 256; r += 15)
        for (int g = 0; g < 256; g += 15)
            for (int b = 0; b < 256; b += 15)
                for (uint8_t a : FIX_ALPHAS)
                    in.pixels.insert(in.pixels.end(), {uint8_t(r), uint8_t(g), uint8_t(b), a});
    in.width = 18 * 6;
    in.height = 18 * 18;
    // The same colours at 16 bits, with alphas that no 8-bit value gives back.
    const uint16_t DEEP_ALPHAS[] = {0, 200, 32767, 32768, 65200, 65534};
    Deep deep{in.width, in.height, 4, 16, {}};
    for (size_t i = 0; i < in.pixels.size(); i++)
        deep.samples.push_back(i % 4 == 3 ? DEEP_ALPHAS[i / 4 % 6] : uint16_t(in.pixels[i] * 257));
    std::string error;
    ASSERT_TRUE(save_png(path("in.png").string(), in, error)) << error;
    ASSERT_TRUE(save_png(path("b.png").string(), in, error)) << error;
    write_deep(path("deep.png"), deep);
    std::ofstream(path("in.rgba"), std::ios::binary)
        .write(reinterpret_cast<const char *>(in.pixels.data()), std::streamsize(in.pixels.size()));
    const std::string raw =
        " --raw " + std::to_string(in.width) + "x" + std::to_string(in.height) + " --pix-fmt rgba";
    fs::create_directory(path("batch"));

    for (const Strict &s : every_strict_run())
        for (const char *target : TARGETS) {
            SCOPED_TRACE(s.args() + target);
            for (const char *file : {"out.png", "out.tif", "out.ora"}) {
                ASSERT_EQ(vesk(std::string("run -q --json in.png -o ") + file + s.args() + target),
                          0)
                    << err;
                const uint64_t changed = line().at("changed_pixels");
                std::string written = file;
                if (written == "out.ora") {
                    load_entry("out.ora", "mergedimage.png");
                    written = "entry.png";
                }
                expect_fixed(in, load_any(path(written)), written, s, changed);
            }

            ASSERT_EQ(vesk("run -q --json in.png b.png -o batch" + s.args() + target), 0) << err;
            const std::vector<nlohmann::json> lines = json_lines(out);
            ASSERT_EQ(lines.size(), 3u) << out;
            for (size_t i = 0; i < 2; i++)
                expect_fixed(in, load(path(i == 0 ? "batch/in.png" : "batch/b.png")),
                             i == 0 ? "batch/in.png" : "batch/b.png", s,
                             lines[i].at("changed_pixels"));

            // Bare frames: fixed as the PNG is, and checked as it is.
            const Raster as_png = load(path("out.png"));
            stdin_from = "in.rgba";
            stdout_to = "out.rgba";
            ASSERT_EQ(vesk("run -q - -o -" + raw + s.args() + target), 0) << err;
            stdout_to = "stdout";
            const std::string frames = slurp(path("out.rgba"));
            EXPECT_TRUE(Bytes(frames.begin(), frames.end()) == as_png.pixels);
            stdin_from = "out.rgba";
            EXPECT_EQ(vesk("check -q --json -" + raw + " --standard " + s.standard), 0) << out;
            EXPECT_EQ(line().value("unsafe_pixels", 1), 0) << out;
            // Into a video, which holds no alpha: what was under fully transparent pixels
            // shows there, fixed too.
            stdin_from = "in.rgba";
            fs::remove(path("out.mkv"));
            ASSERT_EQ(vesk("run -q - -o out.mkv" + raw + s.args() + target), 0) << err;
            stdin_from = "/dev/null";
            EXPECT_EQ(vesk("check -q --json out.mkv --standard " + s.standard), 0) << out;
            EXPECT_EQ(line().value("unsafe_pixels", 1), 0) << out;

            // 16 bits: each alpha sample as it was, the colours passing as the 8-bit ones do.
            for (const char *file : {"deep-out.png", "deep-out.tif"}) {
                ASSERT_EQ(vesk(std::string("run -q deep.png -o ") + file + s.args() + target), 0)
                    << err;
                EXPECT_EQ(unsafe_in(file, s), 0u) << file;
                Raster eight;
                ImageExtras extras;
                LoadOptions keep;
                keep.keep_16_bit = true;
                std::vector<std::string> warnings;
                RasterView view;
                ASSERT_TRUE(load_image_into(path(file).string(), keep, raster_storage(eight), view,
                                            extras, warnings, error))
                    << error;
                ASSERT_EQ(extras.deep.samples.size(), deep.samples.size()) << file;
                uint64_t alphas = 0;
                for (size_t i = 3; i < deep.samples.size(); i += 4)
                    alphas += extras.deep.samples[i] != deep.samples[i];
                EXPECT_EQ(alphas, 0u) << file << ": alphas changed";
            }
        }
}

} // namespace
