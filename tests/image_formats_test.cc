// TIFF and JPEG loading, TIFF saving, and the choice of loader and writer, on small fixtures
// written here with libtiff and libjpeg, and damaged ones made by editing their bytes.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <tiffio.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "host/image/image_files.h"
#include "tests/file_bytes.h"
#include "tests/temp_dir.h"
#include "tests/tiff_bytes.h"

namespace {

using namespace vesk::host;

// Samples that change from pixel to pixel, so that a pixel read from the wrong place shows.
std::vector<uint16_t> test_samples(uint32_t width, uint32_t height, uint32_t spp, int bits) {
    // Seeding from the shape makes the samples repeatable: the same width, height, sample count
    // and depth give the same values on each run. The default 5 x 7 fixture with 3 samples of 8
    // bits seeds with 155 + 49 + 3 + 8 = 215.
    std::mt19937 random(width * 31 + height * 7 + spp + bits);
    std::vector<uint16_t> v(size_t(width) * height * spp);
    for (uint16_t &s : v)
        s = uint16_t(random() & (bits == 16 ? 0xffff : 0xff));
    return v;
}

// What a test TIFF holds; `samples` interleaved, a pixel after another, whatever the layout.
struct TiffFixture {
    // With 2 rows per strip, 7 rows make strips of 2, 2, 2 and 1, so the defaults alone cover a
    // short last strip.
    uint32_t width = 5, height = 7;
    uint16_t spp = 3, bits = 8;
    uint16_t photometric = PHOTOMETRIC_RGB;
    uint16_t compression = COMPRESSION_NONE;
    // When set, each sample kind goes to a plane of its own, and write_tiff walks the image once
    // per plane.
    bool planar = false;
    uint32_t tile = 0;           // tile side; 0: strips
    uint32_t rows_per_strip = 2; // several strips, so several decoding threads
    // Left empty, no extra-samples tag is written at all, which is a different file from one with
    // an unspecified kind.
    std::vector<uint16_t> extra; // extra-sample kinds
    uint16_t sample_format = SAMPLEFORMAT_UINT;
    // write_tiff fills an empty vector in place, so the fixture holds the expected values once the
    // file is written.
    std::vector<uint16_t> samples; // empty: test_samples
};

// Stores one sample in the machine's byte order, which is what libtiff expects from its caller.
// The copy through memcpy avoids a 16-bit write through a byte pointer.
void put_sample(uint8_t *to, int bits, uint16_t v) {
    if (bits != 16)
        *to = uint8_t(v);
    else
        std::memcpy(to, &v, 2);
}

// Writes the fixture block by block, a block being a tile or a strip, for each plane in turn. It
// returns void because the ASSERT macros leave the function with a plain return; a failure here is
// recorded, but the calling test carries on. The fixture is taken by non-const reference so that
// generated samples reach the caller.
void write_tiff(const std::string &path, TiffFixture &f) {
    if (f.samples.empty())
        f.samples = test_samples(f.width, f.height, f.spp, f.bits);
    // Mode "w" replaces a file already there, so tests can reuse one name for case after case.
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, f.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, f.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, f.spp);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, f.bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, f.photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, f.compression);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, f.sample_format);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, f.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    if (!f.extra.empty())
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(f.extra.size()), f.extra.data());
    // This setting belongs to the JPEG codec, so it must come after the compression tag that
    // brings the codec in. It lets RGB rows be handed over for a YCbCr file, with libtiff doing
    // the conversion; without it libtiff would expect subsampled YCbCr data.
    if (f.compression == COMPRESSION_JPEG)
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    if (f.photometric == PHOTOMETRIC_PALETTE) {
        // A palette needs one entry per possible sample value, 256 at 8 bits, for each of three
        // colours. One black map serves for all three, as the palette fixture is there to be
        // refused.
        std::vector<uint16_t> map(size_t(1) << f.bits, 0);
        TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
    }
    // Block size in pixels: a square tile, or a strip as wide as the image.
    const uint32_t bw = f.tile != 0 ? f.tile : f.width,
                   bh = f.tile != 0 ? f.tile : f.rows_per_strip;
    if (f.tile != 0) {
        // TIFF wants tile sides that are multiples of 16, so a fixture's tile must be one too.
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, f.tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, f.tile);
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, f.rows_per_strip);
    }
    // An RGB file makes one pass with 3 samples per pixel when interleaved, or 3 passes with 1
    // sample each when planar.
    const uint32_t planes = f.planar ? f.spp : 1, per = f.planar ? 1 : f.spp;
    const size_t step = f.bits == 16 ? 2 : 1; // 4-bit rows take half of what is given
    for (uint32_t p = 0; p < planes; p++)
        for (uint32_t y0 = 0; y0 < f.height; y0 += bh)
            for (uint32_t x0 = 0; x0 < f.width; x0 += bw) {
                // The last strip may be short: with 7 rows and 2 per strip, y0 = 6 leaves min(2,
                // 1) = 1 row. Tiles keep their full height even where they hang over the bottom
                // edge.
                const uint32_t rows = f.tile != 0 ? bh : std::min(f.rows_per_strip, f.height - y0);
                const uint32_t strip_rows = f.tile != 0 ? bh : rows;
                // The zeros stay in the parts of edge tiles outside the image. For 40 x 20 with
                // tiles of 16, those are columns 40 to 47 and rows 20 to 31.
                Bytes block(size_t(bw) * strip_rows * per * step, 0);
                for (uint32_t y = 0; y < strip_rows && y0 + y < f.height; y++)
                    for (uint32_t x = 0; x < bw && x0 + x < f.width; x++)
                        for (uint32_t s = 0; s < per; s++) {
                            const uint32_t sample = f.planar ? p : s;
                            // The source is interleaved even for a planar file. At width 5 with 3
                            // samples, sample 2 of the pixel at x = 1, y = 2 is at (2 * 5 + 1) * 3
                            // + 2 = 35.
                            const size_t from =
                                (size_t(y0 + y) * f.width + x0 + x) * f.spp + sample;
                            // The target is counted within the block and in bytes. In an
                            // interleaved 16-bit RGB tile 16 wide, sample 1 at x = 2, y = 1 goes
                            // to ((16 + 2) * 3 + 1) * 2 = 110.
                            put_sample(&block[((size_t(y) * bw + x) * per + s) * step], f.bits,
                                       f.samples[from]);
                        }
                if (f.tile != 0) {
                    // TIFFComputeTile turns the tile's corner pixel and its plane into the tile's
                    // index in the file.
                    ASSERT_GE(TIFFWriteEncodedTile(tif,
                                                   TIFFComputeTile(tif, x0, y0, 0, uint16_t(p)),
                                                   block.data(), tmsize_t(block.size())),
                              0);
                } else {
                    // Rows are handed over from top to bottom, a plane at a time, because
                    // compressed strips cannot be written out of order. libtiff takes as many
                    // bytes as its own scanline size from each row, so the unused rest of a 4-bit
                    // row does no harm.
                    for (uint32_t y = 0; y < rows; y++)
                        ASSERT_EQ(TIFFWriteScanline(tif, &block[size_t(y) * bw * per * step],
                                                    y0 + y, uint16_t(p)),
                                  1);
                }
            }
    // Closing flushes the last strip and then writes the directory, so the file cannot be read
    // before this. It also puts the directory behind the pixel data, which the damage test relies
    // on.
    TIFFClose(tif);
}

// The first `channels` samples of each pixel, as load_tiff returns them before reduction.
std::vector<uint16_t> first_samples(const TiffFixture &f, uint32_t channels) {
    // Needs f.samples filled, so call it after write_tiff. Samples past the first `channels` are
    // skipped: with 6 per pixel and 4 channels, samples 4 and 5 drop out.
    std::vector<uint16_t> out;
    for (size_t i = 0; i < size_t(f.width) * f.height; i++)
        for (uint32_t s = 0; s < channels; s++)
            out.push_back(f.samples[i * f.spp + s]);
    return out;
}

// Maps 0..65535 onto 0..255 by rounding, as 65535 / 257 is exactly 255. 128 gives 0.498 and so 0,
// while 129 gives 0.502 and so 1.
uint8_t reduced(uint16_t v) {
    return uint8_t(std::lround(v / 257.0));
}

// One of the loaders into a Raster of the size it asks for.
template <auto load_into>
bool load_raster(const std::string &path, const LoadOptions &opt, Raster &out,
                 std::vector<std::string> &warnings, std::string &error) {
    // The loader calls this to get its pixel memory, and `out` keeps owning that memory. Until the
    // call `out` is untouched, so an empty pixel vector after a refusal shows that no memory was
    // asked for.
    auto storage = [&](uint32_t w, uint32_t h, uint32_t c) {
        out.width = w, out.height = h, out.channels = c;
        out.pixels.assign(size_t(w) * h * c, 0);
        return out.pixels.data();
    };
    RasterView view;
    return load_into(path, opt, storage, view, warnings, error);
}

// A TIFF into a Raster, its 16-bit samples into deep when asked for.
bool load_tiff(const std::string &path, const LoadOptions &opt, Raster &out,
               std::vector<std::string> &warnings, std::string &error, DeepRaster *deep = nullptr) {
    // The same storage as in load_raster; a separate function is needed because load_tiff_into
    // also takes an ImageExtras, which brings back the 16-bit samples.
    auto storage = [&](uint32_t w, uint32_t h, uint32_t c) {
        out.width = w, out.height = h, out.channels = c;
        out.pixels.assign(size_t(w) * h * c, 0);
        return out.pixels.data();
    };
    RasterView view;
    ImageExtras extras;
    const bool ok = load_tiff_into(path, opt, storage, view, extras, warnings, error);
    // Done whether or not the load succeeded, so `deep` is replaced in both cases.
    if (deep != nullptr)
        *deep = std::move(extras.deep);
    return ok;
}

// ---- TIFF loading ----------------------------------------------------------------------------

struct LayoutCase {
    const char *name;
    TiffFixture file;
    uint32_t channels; // expected
};

// Writes each layout, loads it with one thread and with four, and compares the result with the
// samples that went in. Four samples come back as four channels even if the fourth is unspecified,
// but five with no alpha among them come back as three.
TEST(LoadTiff, EveryLayoutGivesTheStoredSamples) {
    const LayoutCase cases[] = {
        {"rgb strips", {}, 3},
        {"rgba lzw",
         {.spp = 4, .compression = COMPRESSION_LZW, .extra = {EXTRASAMPLE_UNASSALPHA}},
         4},
        {"rgb deflate tiles",
         {.width = 40, .height = 20, .compression = COMPRESSION_ADOBE_DEFLATE, .tile = 16},
         3},
        {"rgba packbits planar",
         {.spp = 4,
          .compression = COMPRESSION_PACKBITS,
          .planar = true,
          .extra = {EXTRASAMPLE_UNASSALPHA}},
         4},
        {"rgb 16-bit planar tiles",
         {.width = 20,
          .height = 18,
          .bits = 16,
          .compression = COMPRESSION_LZW,
          .planar = true,
          .tile = 16},
         3},
        {"rgba 16-bit", {.spp = 4, .bits = 16, .compression = COMPRESSION_ADOBE_DEFLATE}, 4},
        {"fourth sample unspecified", {.spp = 4, .extra = {EXTRASAMPLE_UNSPECIFIED}}, 4},
        {"extra samples after alpha",
         {.spp = 6,
          .extra = {EXTRASAMPLE_UNASSALPHA, EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_UNSPECIFIED}},
         4},
        {"extra sample not alpha",
         {.spp = 5, .extra = {EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_UNSPECIFIED}},
         3},
    };
    TempDir dir;
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Copied because write_tiff fills in the samples and the case table is const.
        TiffFixture f = c.file;
        const std::string path = dir / "in.tif";
        write_tiff(path, f);
        const std::vector<uint16_t> expected = first_samples(f, c.channels);
        for (unsigned threads : {1u, 4u}) {
            Raster image;
            DeepRaster wide;
            std::vector<std::string> warnings;
            std::string error;
            LoadOptions opt;
            opt.threads = threads;
            // Keeps the 16-bit samples for comparison and also avoids the warning about reducing
            // them, so that the warning count below depends on dropped samples alone.
            opt.keep_16_bit = true;
            ASSERT_TRUE(load_tiff(path, opt, image, warnings, error, &wide)) << error;
            ASSERT_EQ(image.width, f.width);
            ASSERT_EQ(image.height, f.height);
            ASSERT_EQ(image.channels, c.channels);
            // The 8-bit pixels are checked for 16-bit files too: keeping the deep samples does not
            // replace the reduced ones.
            for (size_t i = 0; i < expected.size(); i++)
                ASSERT_EQ(image.pixels[i], f.bits == 8 ? expected[i] : reduced(expected[i])) << i;
            if (f.bits == 16)
                EXPECT_EQ(wide.samples, expected);
            else
                EXPECT_TRUE(wide.samples.empty());
            // One warning per file, not per dropped sample: 6 samples loaded as 4 channels lose
            // two and still warn once.
            EXPECT_EQ(warnings.size(), f.spp > c.channels ? 1u : 0u);
        }
    }
}

TEST(LoadTiff, SixteenBitsReducedWithWarningUnlessKept) {
    TempDir dir;
    // Values on both sides of a rounding step, plus the ends of the range: 128 falls to 0 and 129
    // rises to 1, 257 is exactly 1, and 32767 / 257 = 127.498 gives 127.
    TiffFixture f{.width = 2, .height = 1, .bits = 16, .samples = {0, 128, 129, 257, 65535, 32767}};
    write_tiff(dir / "in.tif", f);
    Raster image;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(load_tiff(dir / "in.tif", LoadOptions{}, image, warnings, error)) << error;
    EXPECT_EQ(image.pixels, (Bytes{0, 0, 1, 1, 255, 127}));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], dir / "in.tif" + ": 16-bit channels reduced to 8 bits");
}

TEST(LoadTiff, PremultipliedAlphaMadeStraight) {
    TempDir dir;
    // Four pixels, one per case. In the first, 64 * 255 / 128 = 127.5 rounds to 128 and 32 * 255 /
    // 128 = 63.75 to 64. The second has alpha 0, the third full alpha, and the last would reach
    // 508 without the clamp.
    TiffFixture f{.width = 4,
                  .height = 1,
                  .spp = 4,
                  .extra = {EXTRASAMPLE_ASSOCALPHA},
                  .samples = {64, 32, 0, 128, 10, 20, 30, 0, 10, 20, 30, 255, 255, 0, 0, 128}};
    write_tiff(dir / "in.tif", f);
    Raster image;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(load_tiff(dir / "in.tif", LoadOptions{}, image, warnings, error)) << error;
    // Colours over alpha, rounded; nothing to divide by at 0; a colour past alpha clamps.
    EXPECT_EQ(image.pixels,
              (Bytes{128, 64, 0, 128, 10, 20, 30, 0, 10, 20, 30, 255, 255, 0, 0, 128}));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("premultiplied alpha converted"), std::string::npos);
}

// JPEG is lossy, so the stored samples cannot serve as the expected values; libtiff's decode of
// the same file does.
TEST(LoadTiff, JpegCompressedEqualsLibtiffsOwnDecode) {
    TempDir dir;
    // Strips of JPEG data must hold whole rows of coding blocks, 16 pixels high with the usual
    // halved chroma. Hence 16 rows per strip, with the last strip taking the remaining 8.
    TiffFixture f{.width = 32,
                  .height = 24,
                  .photometric = PHOTOMETRIC_YCBCR,
                  .compression = COMPRESSION_JPEG,
                  .rows_per_strip = 16};
    f.samples.resize(size_t(f.width) * f.height * 3);
    for (size_t i = 0; i < f.samples.size(); i++)
        f.samples[i] = uint16_t((i * 7) % 256);
    write_tiff(dir / "in.tif", f);
    Bytes expected;
    TIFF *tif = TIFFOpen((dir / "in.tif").c_str(), "r");
    ASSERT_NE(tif, nullptr);
    // Set before the first row is read, or the rows would come back as YCbCr.
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    // Asked for after the colour mode, because that setting changes how long a decoded row is.
    Bytes row(size_t(TIFFScanlineSize(tif)));
    for (uint32_t y = 0; y < f.height; y++) {
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), y, 0), 1);
        expected.insert(expected.end(), row.begin(), row.begin() + f.width * 3);
    }
    TIFFClose(tif);
    Raster image;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(load_tiff(dir / "in.tif", LoadOptions{}, image, warnings, error)) << error;
    EXPECT_EQ(image.pixels, expected);
}

struct RefusedTiff {
    const char *name;
    TiffFixture file;
    // A part of the expected message; the path in front of it is checked separately.
    const char *reason;
};

TEST(LoadTiff, KindsTheFilterCannotTakeRefused) {
    const RefusedTiff cases[] = {
        {"grey",
         {.spp = 1, .photometric = PHOTOMETRIC_MINISBLACK},
         "grey images are not supported"},
        {"palette", {.spp = 1, .photometric = PHOTOMETRIC_PALETTE}, "indexed-colour"},
        {"cmyk", {.spp = 4, .photometric = PHOTOMETRIC_SEPARATED}, "CMYK images are not supported"},
        {"float", {.bits = 16, .sample_format = SAMPLEFORMAT_IEEEFP}, "not unsigned integers"},
        {"4-bit", {.bits = 4}, "4-bit TIFF samples are not supported"},
    };
    TempDir dir;
    for (const RefusedTiff &c : cases) {
        SCOPED_TRACE(c.name);
        TiffFixture f = c.file;
        // The generated samples are 8 bits wide and put_sample does not pack them, so zeros are
        // used. Their values do not matter, as the file is refused.
        if (f.bits == 4)
            f.samples.assign(size_t(f.width) * f.height * f.spp, 0);
        write_tiff(dir / "in.tif", f);
        Raster image;
        std::vector<std::string> warnings;
        std::string error;
        EXPECT_FALSE(load_tiff(dir / "in.tif", LoadOptions{}, image, warnings, error));
        // rfind from position 0 can match only at the very start, so this checks that the message
        // begins with the path.
        EXPECT_EQ(error.rfind(dir / "in.tif: ", 0), 0u) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        // The storage callback would have resized the vector, so an empty one shows that the
        // refusal came before any pixel memory was requested.
        EXPECT_TRUE(image.pixels.empty());
    }
}

// ---- TIFF saving ----------------------------------------------------------------------------

// The samples of a TIFF as plain libtiff reads them, scanline by scanline.
std::vector<uint16_t> libtiff_samples(const std::string &path, uint16_t &spp, uint16_t &bits,
                                      uint16_t &extra_kind) {
    std::vector<uint16_t> out;
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    // A file that will not open gives an empty vector, and a row that fails gives a short one, so
    // the caller's comparison fails in both cases.
    if (tif == nullptr)
        return out;
    uint32_t width = 0, height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    uint16_t count = 0, *kinds = nullptr;
    // 0xffff stands for a file with no extra samples. `kinds` points into memory owned by the TIFF
    // handle, so its first entry is copied out before the close.
    extra_kind = TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) == 1 && count > 0
                     ? kinds[0]
                     : uint16_t(0xffff);
    Bytes row(size_t(TIFFScanlineSize(tif)));
    // Reads plane 0 alone, which holds all the samples only in an interleaved file.
    for (uint32_t y = 0; y < height; y++) {
        if (TIFFReadScanline(tif, row.data(), y, 0) != 1)
            break;
        for (size_t i = 0; i < size_t(width) * spp; i++) {
            uint16_t v = row[i];
            // libtiff has already put 16-bit samples into the machine's byte order, so copying two
            // bytes is enough.
            if (bits == 16)
                std::memcpy(&v, &row[2 * i], 2);
            out.push_back(v);
        }
    }
    TIFFClose(tif);
    return out;
}

// Saves with one thread and with five, requires identical files, then reads the result through
// plain libtiff and through load_tiff. A mistake shared by the project's own writer and loader
// would still show in the libtiff reading.
TEST(SaveTiff, RoundTripsBitForBitAndReadsInLibtiff) {
    TempDir dir;
    // Wide enough for several strips.
    const uint32_t width = 300, height = 250;
    for (uint32_t channels : {3u, 4u})
        for (int bits : {8, 16}) {
            SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(bits) + " bits");
            const std::vector<uint16_t> samples = test_samples(width, height, channels, bits);
            const std::string path = dir / "out.tif";
            std::string error;
            // For 16-bit samples this conversion keeps just the low bytes; the 8-bit image is then
            // neither saved nor compared.
            Raster image{width, height, channels, Bytes(samples.begin(), samples.end())};
            DeepRaster wide{width, height, channels, samples};
            std::vector<Bytes> files;
            for (unsigned threads : {1u, 5u}) {
                SaveOptions opt;
                opt.threads = threads;
                // The type of the second argument selects the depth: a RasterView is saved as 8
                // bits, a DeepRaster as 16.
                ASSERT_TRUE(bits == 8 ? save_tiff(path, RasterView(&image), opt, error)
                                      : save_tiff(path, wide, opt, error))
                    << error;
                files.push_back(read_bytes(path));
            }
            EXPECT_EQ(files[0], files[1]) << "the bytes depend on the thread count";

            uint16_t spp = 0, file_bits = 0, extra = 0;
            EXPECT_EQ(libtiff_samples(path, spp, file_bits, extra), samples);
            EXPECT_EQ(spp, channels);
            EXPECT_EQ(file_bits, bits);
            if (channels == 4) {
                EXPECT_EQ(extra, EXTRASAMPLE_UNASSALPHA);
            }

            Raster back;
            DeepRaster back16;
            std::vector<std::string> warnings;
            LoadOptions lo;
            // Without this a 16-bit file would be reduced with a warning, and the check for no
            // warnings would fail.
            lo.keep_16_bit = true;
            ASSERT_TRUE(load_tiff(path, lo, back, warnings, error, &back16)) << error;
            if (bits == 8)
                EXPECT_EQ(back.pixels, image.pixels);
            else
                EXPECT_EQ(back16.samples, samples);
            EXPECT_TRUE(warnings.empty());
        }
}

TEST(SaveTiff, BadRastersRefusedAndNothingWritten) {
    TempDir dir;
    Bytes two(2 * 2 * 3);
    // In turn: two channels, a width of 0, rows 5 bytes apart where two RGB pixels need 6, and no
    // pixel memory.
    const RasterView cases[] = {
        RasterView(2, 2, 2, two.data(), 8),
        RasterView(0, 2, 3, two.data(), 0),
        RasterView(2, 2, 3, two.data(), 5),
        RasterView(2, 2, 3, nullptr, 12),
    };
    for (const RasterView &v : cases) {
        std::string error;
        EXPECT_FALSE(save_tiff(dir / "out.tif", v, SaveOptions{}, error));
        EXPECT_EQ(error.rfind(dir / "out.tif: ", 0), 0u) << error;
    }
    // Checks the whole directory, so a leftover under another name would fail the test as well.
    EXPECT_TRUE(dir.names().empty());
}

// ---- JPEG loading ---------------------------------------------------------------------------

Bytes write_jpeg(uint32_t width, uint32_t height, int components, bool progressive) {
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    // The standard error handler ends the process on a fatal error, which is why the calls below
    // are not checked.
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char *memory = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the output buffer itself; the caller must free it, as destroying the
    // compressor does not.
    jpeg_mem_dest(&c, &memory, &size);
    c.image_width = width;
    c.image_height = height;
    c.input_components = components;
    // Must be set before jpeg_set_defaults, which picks the file's colour space from it.
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
    jpeg_set_defaults(&c);
    // Quality and progressive mode come after the defaults, which would otherwise overwrite them.
    jpeg_set_quality(&c, 85, TRUE);
    if (progressive)
        jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    Bytes row(size_t(width) * components);
    // jpeg_write_scanlines advances next_scanline, which both ends the loop and varies the pattern
    // by row: byte 3 of row 2 is 15 + 22 = 37.
    while (c.next_scanline < height) {
        for (size_t i = 0; i < row.size(); i++)
            row[i] = uint8_t((i * 5 + c.next_scanline * 11) % 256);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    // Copied after jpeg_finish_compress, because the pointer and size are final only then.
    Bytes out(memory, memory + size);
    jpeg_destroy_compress(&c);
    std::free(memory);
    return out;
}

// libjpeg's own decode to RGB, with its defaults.
Bytes libjpeg_decode(const Bytes &file) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr e{};
    d.err = jpeg_std_error(&e);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, file.data(), file.size());
    jpeg_read_header(&d, TRUE);
    // Set after reading the header, which resets the output colour space to its default, and
    // before decompression starts.
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    Bytes out(size_t(d.output_width) * d.output_height * 3);
    while (d.output_scanline < d.output_height) {
        JSAMPROW r = &out[size_t(d.output_scanline) * d.output_width * 3];
        jpeg_read_scanlines(&d, &r, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

// Fixes the loader at compile time, so the JPEG tests call it just like load_tiff.
constexpr auto load_jpeg = load_raster<load_jpeg_into>;

TEST(LoadJpeg, EqualsLibjpegsOwnDecode) {
    TempDir dir;
    for (bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        // Neither 37 nor 21 is a multiple of 8, so blocks cut by the right and bottom edges are
        // covered too.
        const Bytes file = write_jpeg(37, 21, 3, progressive);
        write_bytes(dir / "in.jpg", file);
        Raster image;
        std::vector<std::string> warnings;
        std::string error;
        ASSERT_TRUE(load_jpeg(dir / "in.jpg", LoadOptions{}, image, warnings, error)) << error;
        EXPECT_EQ(image.width, 37u);
        EXPECT_EQ(image.height, 21u);
        EXPECT_EQ(image.channels, 3u);
        EXPECT_EQ(image.pixels, libjpeg_decode(file));
        EXPECT_TRUE(warnings.empty());
    }
}

TEST(LoadJpeg, GreyAndCmykRefused) {
    TempDir dir;
    for (int components : {1, 4}) {
        write_bytes(dir / "in.jpg", write_jpeg(8, 8, components, false));
        Raster image;
        std::vector<std::string> warnings;
        std::string error;
        EXPECT_FALSE(load_jpeg(dir / "in.jpg", LoadOptions{}, image, warnings, error));
        EXPECT_EQ(error, dir / "in.jpg: " + (components == 1 ? "grey" : "CMYK") +
                             " images are not supported: the filter works on RGB images");
    }
}

// ---- every loader ---------------------------------------------------------------------------

struct TiffAndJpeg {
    std::string tiff, jpeg;
    Bytes tiff_bytes, jpeg_bytes;
};

// Writes a TIFF and a JPEG of the given size into `dir` and returns their paths along with their
// bytes, so that a test can damage or rename copies.
TiffAndJpeg fixtures(const TempDir &dir, uint32_t width, uint32_t height) {
    TiffAndJpeg f{dir / "in.tif", dir / "in.jpg", {}, {}};
    TiffFixture t{.width = width, .height = height, .compression = COMPRESSION_ADOBE_DEFLATE};
    write_tiff(f.tiff, t);
    f.tiff_bytes = read_bytes(f.tiff);
    f.jpeg_bytes = write_jpeg(width, height, 3, false);
    write_bytes(f.jpeg, f.jpeg_bytes);
    return f;
}

// Loads each file without and then with a progress callback. The pixels must match, and the counts
// must rise strictly and end at the total; a call for each single unit is not required.
TEST(LoadFormats, ProgressRisesToTheTotalAndLeavesThePixels) {
    struct Case {
        const char *name;
        TiffFixture tiff; // unused for a JPEG
        bool jpeg, progressive;
        unsigned threads;
        // 7 rows in strips of 2 make 4, and 40 rows make 20. The planar file stores 3 x 2 tiles in
        // each of three planes, yet its total is 6, so the planes of one tile position count as
        // one unit.
        uint64_t total; // strips or tiles of a TIFF, rows of a JPEG
    };
    const Case cases[] = {
        {"tiff strips, one thread", {}, false, false, 1, 4},
        {"tiff strips, four threads", {.height = 40}, false, false, 4, 20},
        {"tiff planar tiles",
         {.width = 40, .height = 20, .planar = true, .tile = 16},
         false,
         false,
         4,
         6},
        {"jpeg", {}, true, false, 1, 21},
        {"progressive jpeg", {}, true, true, 1, 21},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / (c.jpeg ? "in.jpg" : "in.tif");
        TiffFixture f = c.tiff;
        if (c.jpeg)
            write_bytes(path, write_jpeg(37, 21, 3, c.progressive));
        else
            write_tiff(path, f);
        Raster plain, told;
        std::vector<std::string> warnings;
        std::string error;
        LoadOptions opt;
        opt.threads = c.threads;
        ASSERT_TRUE(load_image(path, opt, plain, warnings, error)) << error;
        std::vector<std::pair<uint64_t, uint64_t>> calls;
        // Appends to a plain vector without a lock, so the test relies on the loader making its
        // calls one at a time, even with four threads.
        opt.progress = [&calls](uint64_t done, uint64_t total) { calls.emplace_back(done, total); };
        ASSERT_TRUE(load_image(path, opt, told, warnings, error)) << error;
        EXPECT_EQ(told.pixels, plain.pixels);
        ASSERT_FALSE(calls.empty());
        for (size_t i = 0; i < calls.size(); i++) {
            EXPECT_EQ(calls[i].second, c.total) << i;
            if (i > 0) {
                EXPECT_GT(calls[i].first, calls[i - 1].first) << i;
            }
        }
        EXPECT_EQ(calls.back().first, c.total);
    }
}

TEST(LoadFormats, DamagedFilesRefusedInOneLineNamingThem) {
    TempDir dir;
    const TiffAndJpeg f = fixtures(dir, 64, 48);
    struct Damage {
        const char *name;
        std::string path;
        Bytes bytes;
        const char *reason;
    };
    // The directory lies behind the strips, so the first 200 bytes keep the header, but the
    // directory it points to is gone.
    Bytes tiff_cut(f.tiff_bytes.begin(), f.tiff_bytes.begin() + 200);
    Bytes tiff_noise = f.tiff_bytes;
    // Starting at byte 16 spares the 8-byte header and the first bytes of the first strip, so the
    // file still opens and the damage shows up in decoding.
    for (size_t i = 16; i < 200 && i < tiff_noise.size(); i++)
        tiff_noise[i] ^= 0x5a; // the deflated strips, written before the directory
    // A valid little-endian TIFF header whose directory offset, 0x7fffffff, lies far beyond the
    // end of these 8 bytes.
    Bytes tiff_header = {'I', 'I', 42, 0, 0xff, 0xff, 0xff, 0x7f};
    // Directory first: cut short, the file loses the pixels of its last strips or tiles.
    Bytes strips_cut = tiff_directory_first(8, 6, 2, false);
    Bytes tiles_cut = tiff_directory_first(40, 20, 16, true);
    // Both files must load while whole; otherwise the refusals below could have a cause other than
    // the cut.
    for (const Bytes *whole : {&strips_cut, &tiles_cut}) {
        write_bytes(dir / "whole.tif", *whole);
        Raster image;
        std::vector<std::string> warnings;
        std::string error;
        EXPECT_TRUE(load_image(dir / "whole.tif", LoadOptions{}, image, warnings, error)) << error;
    }
    // The missing 30 bytes belong to the last strip, rows 4 and 5. The cut tile file loses part of
    // its last tile, whose message gives columns 32 to 39 and rows 16 to 19: the part inside the
    // image, not the full 16 x 16.
    strips_cut.resize(strips_cut.size() - 30);
    tiles_cut.resize(tiles_cut.size() - 100);
    // libjpeg by itself treats a short or garbled scan as a warning and carries on with made-up
    // pixels; load_image must fail instead.
    Bytes jpeg_cut(f.jpeg_bytes.begin(), f.jpeg_bytes.begin() + f.jpeg_bytes.size() / 2);
    Bytes jpeg_noise = f.jpeg_bytes;
    // 0xff introduces a marker in JPEG data, so a run of these bytes cannot pass for a normal
    // scan.
    for (size_t i = jpeg_noise.size() / 2; i < jpeg_noise.size() / 2 + 40; i++)
        jpeg_noise[i] = 0xff;
    // The two "neither" cases hold the same five bytes. With no known content to go by, the file
    // name decides the message: a .tif is called not a TIFF, a .txt not one of the formats.
    const Damage cases[] = {
        {"tiff cut short", dir / "cut.tif", tiff_cut, "TIFF"},
        {"tiff strips garbled", dir / "noise.tif", tiff_noise, "damaged TIFF data in rows "},
        {"tiff strips cut short", dir / "strips.tif", strips_cut,
         "damaged TIFF data: the data of rows 4 to 5 runs past the end of the file (the file is "
         "cut short or damaged)"},
        {"tiff tiles cut short", dir / "tiles.tif", tiles_cut,
         "damaged TIFF data: the data of rows 16 to 19, columns 32 to 39 runs past the end"},
        {"tiff header only", dir / "header.tif", tiff_header, "damaged TIFF header"},
        {"jpeg cut short", dir / "cut.jpg", jpeg_cut, "truncated JPEG data"},
        {"jpeg scan garbled", dir / "noise.jpg", jpeg_noise, "damaged JPEG data"},
        {"empty", dir / "empty.tif", {}, "empty file"},
        {"neither, named as TIFF", dir / "text.tif", Bytes{'h', 'e', 'l', 'l', 'o'},
         "not a TIFF file"},
        {"neither", dir / "text.txt", Bytes{'h', 'e', 'l', 'l', 'o'},
         "not a PNG, TIFF or JPEG file"},
    };
    for (const Damage &c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(c.path, c.bytes);
        Raster image;
        std::vector<std::string> warnings;
        std::string error;
        EXPECT_FALSE(load_image(c.path, LoadOptions{}, image, warnings, error));
        EXPECT_EQ(error.rfind(c.path + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(LoadFormats, PixelLimitCheckedBeforeAnyPixelMemory) {
    TempDir dir;
    const TiffAndJpeg f = fixtures(dir, 20, 10);
    for (const std::string &path : {f.tiff, f.jpeg})
        for (uint64_t limit : {199u, 200u}) {
            SCOPED_TRACE(path + " at " + std::to_string(limit));
            bool asked = false;
            auto storage = [&](uint32_t w, uint32_t h, uint32_t c) {
                asked = true;
                // Static, so the memory outlives the callback and the pointer it returns stays
                // valid while the loader writes.
                static Bytes memory;
                memory.assign(size_t(w) * h * c, 0);
                return memory.data();
            };
            LoadOptions opt;
            opt.max_pixels = limit;
            RasterView view;
            std::vector<std::string> warnings;
            std::string error;
            const bool ok = load_image_into(path, opt, storage, view, warnings, error);
            EXPECT_EQ(ok, limit == 200) << error;
            // Storage must be requested exactly when the load succeeds, so a file over the limit
            // is refused on its stated size alone.
            EXPECT_EQ(asked, ok);
            if (!ok) {
                EXPECT_EQ(error, path + ": 20 x 10 pixels exceeds the limit of 199 pixels (raise "
                                        "it with --max-pixels)");
            }
        }
}

TEST(LoadFormats, ContentChoosesTheLoaderWhateverTheName) {
    TempDir dir;
    const TiffAndJpeg f = fixtures(dir, 6, 4);
    // Each file gets the extension of another format, so a choice made by name would pick the
    // wrong loader.
    write_bytes(dir / "tiff.png", f.tiff_bytes);
    write_bytes(dir / "jpeg.tif", f.jpeg_bytes);
    EXPECT_EQ(sniff_image_format(dir / "tiff.png"), ImageFormat::Tiff);
    EXPECT_EQ(sniff_image_format(dir / "jpeg.tif"), ImageFormat::Jpeg);
    for (const char *name : {"tiff.png", "jpeg.tif"}) {
        Raster image;
        std::vector<std::string> warnings;
        std::string error;
        EXPECT_TRUE(load_image(dir / name, LoadOptions{}, image, warnings, error)) << error;
        EXPECT_EQ(image.width, 6u);
    }
}

TEST(SaveImage, ExtensionChoosesTheWriter) {
    TempDir dir;
    // 3 x 2 pixels of 3 channels make 18 bytes, all 77.
    Raster image{3, 2, 3, Bytes(18, 77)};
    // One layer as large as the canvas, so the saved image should equal the raster itself.
    const std::vector<OutputLayer> layers = {{"background", RasterView(&image), 100, true}};
    // The upper-case name checks that the case of the extension is ignored.
    const std::pair<const char *, ImageFormat> cases[] = {
        {"out.png", ImageFormat::Png},
        {"out.TIF", ImageFormat::Tiff},
        {"out.tiff", ImageFormat::Tiff},
        {"out.ora", ImageFormat::Unknown}, // a zip archive
    };
    for (const auto &[name, sniffed] : cases) {
        std::string error;
        ASSERT_TRUE(save_image(dir / name, layers, 3, 2, SaveOptions{}, error)) << error;
        EXPECT_EQ(sniff_image_format(dir / name), sniffed) << name;
        // load_image reads PNG, TIFF and JPEG, so the archive is checked no further than its
        // sniffed format.
        if (sniffed == ImageFormat::Unknown)
            continue;
        Raster back;
        std::vector<std::string> warnings;
        ASSERT_TRUE(load_image(dir / name, LoadOptions{}, back, warnings, error)) << error;
        EXPECT_EQ(back.pixels, image.pixels) << name;
    }
    std::string error;
    // JPEG can be loaded but not saved, so its extension is refused like an unknown one.
    EXPECT_FALSE(save_image(dir / "out.jpg", layers, 3, 2, SaveOptions{}, error));
    EXPECT_EQ(error, dir / "out.jpg: unknown output extension (use .png, .tif, .tiff or .ora)");
}

} // namespace
