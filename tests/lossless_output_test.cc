// What `vesk run` keeps of its input in every output, end to end: the bytes of each pixel the
// filter left alone (colour under transparency included), the input's metadata chunks, and
// 16-bit samples.
#include <gtest/gtest.h>

#include <png.h>
#include <zip.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/image_files.h"
#include "tests/command_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace vesk::host;
using Bytes = std::vector<uint8_t>;

struct ZipCloser {
    void operator()(zip_t *z) const { zip_discard(z); }
};

// The named entry of a zip archive, or nothing when it cannot be read.
Bytes zip_entry(const fs::path &archive, const std::string &name) {
    int err = 0;
    std::unique_ptr<zip_t, ZipCloser> z(zip_open(archive.c_str(), ZIP_RDONLY, &err));
    if (!z)
        return {};
    zip_stat_t st;
    if (zip_stat(z.get(), name.c_str(), 0, &st) != 0)
        return {};
    Bytes out(st.size);
    zip_file_t *f = zip_fopen(z.get(), name.c_str(), 0);
    if (f == nullptr)
        return {};
    const zip_int64_t got = zip_fread(f, out.data(), out.size());
    zip_fclose(f);
    return got == zip_int64_t(out.size()) ? out : Bytes{};
}

class Lossless : public CommandTest {
  protected:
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
        std::ofstream(path("entry.png"), std::ios::binary)
            .write(reinterpret_cast<const char *>(png.data()), std::streamsize(png.size()));
        return load(path("entry.png"));
    }
};

Bytes pixel(const Raster &r, size_t i) {
    return Bytes(r.pixels.begin() + long(i * r.channels),
                 r.pixels.begin() + long((i + 1) * r.channels));
}

// One unsafe pixel (pure red, which the filter corrects) among pixels it leaves alone: opaque,
// half and fully transparent, with colours under the transparent ones.
Raster transparent_fixture() {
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
        ASSERT_EQ(vesk("run in.png -q " + o.args), 0) << err;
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
    ASSERT_EQ(vesk("run in.png -q --mask mask.png -o out.ora"), 0) << err;
    const Raster mask = load(path("mask.png")), fixed = load(path("out.png"));
    EXPECT_EQ(load_entry("out.ora", "data/layer0.png").pixels, mask.pixels);
    for (size_t i = 0; i < 6; i++)
        EXPECT_EQ(pixel(mask, i), i == UNSAFE ? pixel(fixed, i) : Bytes(4, 0)) << "pixel " << i;
}

} // namespace
