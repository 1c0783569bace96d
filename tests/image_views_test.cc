// The image-file calls that work on pixels held elsewhere: the same files and pixels as the
// calls on Rasters, without copies of the image.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/image/image_files.h"
#include "tests/temp_dir.h"

namespace {

using namespace vesk::host;
namespace fs = std::filesystem;

std::vector<char> file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A raster with every channel varied, and alpha (when there is one) in long transparent runs
// broken by opaque and half-transparent pixels, as a mask layer has them.
Raster pattern(uint32_t width, uint32_t height, uint32_t channels, uint32_t seed) {
    Raster r;
    r.width = width;
    r.height = height;
    r.channels = channels;
    for (uint32_t y = 0; y < height; y++)
        for (uint32_t x = 0; x < width; x++) {
            seed = seed * 1103515245u + 12345u;
            r.pixels.push_back(uint8_t(x * 7 + y));
            r.pixels.push_back(uint8_t(seed >> 16));
            r.pixels.push_back(uint8_t(x ^ y));
            if (channels == 4) {
                uint32_t k = (x + 3 * y) % 41;
                r.pixels.push_back(k < 30 ? 0 : k < 36 ? 255 : uint8_t(seed >> 24));
            }
        }
    return r;
}

TEST(ImageViews, FlattenedPngIsTheFileOfTheFlattenedImage) {
    TempDir dir;
    const uint32_t w = 37, h = 11;
    const Raster rgb = pattern(w, h, 3, 1), rgba = pattern(w, h, 4, 2), top = pattern(w, h, 4, 3);
    const std::vector<std::vector<OutputLayer>> stacks = {
        {{"mask", &rgba}, {"image", &rgb}},
        {{"top", &top, 60}, {"mask", &rgba}, {"image", &rgb}},
        {{"mask", &rgba}, {"image", &rgb, 50}},
        {{"only", &rgba}},
        {{"hidden", &top, 100, false}, {"image", &rgb}},
        {},
    };
    for (size_t i = 0; i < stacks.size(); i++) {
        std::string error, flat = dir / "flat.png", streamed = dir / "streamed.png";
        ASSERT_TRUE(save_png(flat, flatten(stacks[i], w, h), error)) << error;
        ASSERT_TRUE(save_flattened_png(streamed, stacks[i], w, h, error)) << error;
        EXPECT_EQ(file_bytes(flat), file_bytes(streamed)) << "stack " << i;
    }
}

// Runs of transparent mask pixels of every length and offset leave the image below as it was;
// opaque ones replace it.
TEST(ImageViews, TransparentRunsShowTheImageBelow) {
    const uint32_t w = 203, h = 4;
    const Raster below = pattern(w, h, 3, 4);
    Raster mask = pattern(w, h, 4, 5);
    for (uint32_t i = 0; i < w * h; i++)
        mask.pixels[i * 4 + 3] = (i % 53) * (i % 17) % 11 < 8 ? 0 : 255;
    const Raster out = flatten({{"mask", &mask}, {"image", &below}}, w, h);
    ASSERT_EQ(out.channels, 3u);
    for (uint32_t i = 0; i < w * h; i++) {
        const uint8_t *want = mask.pixels[i * 4 + 3] ? &mask.pixels[i * 4] : &below.pixels[i * 3];
        for (int c = 0; c < 3; c++)
            ASSERT_EQ(out.pixels[i * 3 + c], want[c]) << "pixel " << i;
    }
}

TEST(ImageViews, ViewsSaveAsTheirRasters) {
    TempDir dir;
    for (uint32_t channels : {3u, 4u}) {
        const Raster r = pattern(23, 9, channels, channels);
        std::string error;
        ASSERT_TRUE(save_png(dir / "raster.png", r, error)) << error;
        RasterView view(r.width, r.height, r.channels, r.pixels.data(), r.pixels.size());
        ASSERT_TRUE(save_png(dir / "view.png", view, error)) << error;
        EXPECT_EQ(file_bytes(dir / "raster.png"), file_bytes(dir / "view.png"));
        // A view that does not hold its shape is refused as a Raster would be.
        view.size--;
        EXPECT_FALSE(save_png(dir / "bad.png", view, error));
        EXPECT_NE(error.find("does not match"), std::string::npos) << error;
    }
}

TEST(ImageViews, LoadingIntoTheCallersMemory) {
    TempDir dir;
    const Raster r = pattern(19, 5, 4, 9);
    std::string error;
    ASSERT_TRUE(save_png(dir / "in.png", r, error)) << error;
    std::vector<uint8_t> memory;
    uint32_t asked[3] = {0, 0, 0};
    auto storage = [&](uint32_t width, uint32_t height, uint32_t channels) {
        asked[0] = width, asked[1] = height, asked[2] = channels;
        memory.resize(size_t(width) * height * channels);
        return memory.data();
    };
    RasterView loaded;
    std::vector<std::string> warnings;
    ASSERT_TRUE(load_png_into(dir / "in.png", {}, storage, loaded, warnings, error)) << error;
    EXPECT_EQ(asked[0], 19u);
    EXPECT_EQ(asked[1], 5u);
    EXPECT_EQ(asked[2], 4u);
    EXPECT_EQ(loaded.pixels, memory.data());
    EXPECT_EQ(memory, r.pixels);

    // Storage that cannot be had is the same refusal as memory that cannot.
    auto none = [](uint32_t, uint32_t, uint32_t) -> uint8_t * { return nullptr; };
    EXPECT_FALSE(load_png_into(dir / "in.png", {}, none, loaded, warnings, error));
    EXPECT_EQ(error, dir / "in.png" + ": not enough memory for 19 x 5 pixels");
}

} // namespace
