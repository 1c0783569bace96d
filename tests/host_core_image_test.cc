// Images that the host makes itself, of one layer: the layer on top of an otherwise empty stack,
// its memory in place for the pixels, the limit on plug-in layers raised to its size, and
// nothing left behind by a refusal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "host/core/host_core.h"
#include "hostlib/host.h"
#include "hostlib/limits.h"

namespace {

using namespace vesk::host;

// Whole pages of the buffer that are in memory.
size_t resident_pages(const vesk::SharedBuffer &b) {
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in(b.size() / page);
    EXPECT_EQ(::mincore(const_cast<uint8_t *>(b.data()), in.size() * page, in.data()), 0);
    size_t n = 0;
    for (unsigned char c : in)
        n += c & 1;
    return n;
}

TEST(HostCoreImage, OneLayerOnTopReadyForItsPixels) {
    struct Case {
        int32_t type;
        uint32_t bpp;
    };
    for (Case c : {Case{RGB_IMAGE, 3}, Case{RGBA_IMAGE, 4}, Case{GRAYA_IMAGE, 2}}) {
        SCOPED_TRACE(testing::Message() << "type " << c.type);
        HostCore core;
        std::string error;
        const uint32_t w = 256, h = 64;
        const OneLayerImage made = core.create_one_layer_image("Photo", w, h, c.type, error);
        ASSERT_NE(made.pixels, nullptr) << error;
        const Image *im = core.image(made.image);
        ASSERT_NE(im, nullptr);
        EXPECT_EQ(im->width, w);
        EXPECT_EQ(im->height, h);
        EXPECT_EQ(im->layers, std::vector<int32_t>{made.layer});
        const Layer *l = core.layer(made.layer);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->image, made.image);
        EXPECT_EQ(l->name, "Photo");
        EXPECT_EQ(l->type, c.type);
        EXPECT_EQ(l->bpp, c.bpp);
        EXPECT_EQ(l->width, w);
        EXPECT_EQ(l->height, h);
        EXPECT_EQ(l->opacity, 100);
        EXPECT_EQ(l->mode, NORMAL_MODE);
        EXPECT_TRUE(l->visible);
        ASSERT_EQ(l->pixels.size(), size_t(w) * h * c.bpp);
        EXPECT_EQ(made.pixels, l->pixels.data());
        EXPECT_EQ(resident_pages(l->pixels), l->pixels.size() / size_t(::sysconf(_SC_PAGESIZE)));

        // What the caller writes there is what a plug-in reads.
        std::memset(made.pixels, 0x3c, l->pixels.size());
        vesk::SharedBuffer read;
        ASSERT_TRUE(core.read_rect(made.layer, false, {7, 5, 2, 1}, read, error)) << error;
        EXPECT_EQ(std::vector<uint8_t>(read.data(), read.data() + read.size()),
                  std::vector<uint8_t>(2 * c.bpp, 0x3c));
    }
}

// A plug-in that makes a layer the size of its image (a mask) must not be refused.
TEST(HostCoreImage, PluginLayersMayBeAsLargeAsTheImage) {
    HostCore core;
    core.max_layer_pixels = 100;
    std::string error;
    const OneLayerImage made = core.create_one_layer_image("Big", 20, 10, RGB_IMAGE, error);
    ASSERT_NE(made.pixels, nullptr) << error;
    EXPECT_EQ(core.max_layer_pixels, 200u);
    EXPECT_GE(core.create_layer(made.image, "mask", 20, 10, RGBA_IMAGE, 100, NORMAL_MODE, error), 0)
        << error;
    ASSERT_NE(core.create_one_layer_image("Small", 5, 5, RGB_IMAGE, error).pixels, nullptr);
    EXPECT_EQ(core.max_layer_pixels, 200u);
}

TEST(HostCoreImage, RefusalKeepsNothing) {
    struct Case {
        uint32_t w, h;
        int32_t type;
        const char *reason;
    };
    const Case cases[] = {
        {20, 10, 9, "unknown layer type 9"},
        {0, 10, RGB_IMAGE, "layer size 0 x 10 is out of range"},
        {20, 0, RGBA_IMAGE, "layer size 20 x 0 is out of range"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        HostCore core;
        core.max_layer_pixels = 100;
        std::string error;
        const OneLayerImage made = core.create_one_layer_image("x", c.w, c.h, c.type, error);
        EXPECT_EQ(made.image, -1);
        EXPECT_EQ(made.layer, -1);
        EXPECT_EQ(made.pixels, nullptr);
        EXPECT_EQ(error, c.reason);
        EXPECT_EQ(core.max_layer_pixels, 100u);
        // The first identifiers a core hands out are 1 and 2: neither names anything now.
        for (int32_t id : {1, 2}) {
            EXPECT_EQ(core.image(id), nullptr);
            EXPECT_EQ(core.layer(id), nullptr);
        }
    }
}

// A frame's buffer, once its core is done with it, serves the next frame's image: wherever the
// buffer went in the core (the layer, an undo step after a change in place), with its pages
// and its address. One the plug-in's library maps rather than copies may still be seen there,
// and is not handed on.
TEST(HostCoreImage, ABufferDoneWithServesTheNextImage) {
    struct Case {
        const char *name;
        uint32_t w, h;
        bool merged; // changed in place: the buffer is in the undo step
        bool reusable;
    };
    const uint32_t mapped_rows = uint32_t(vesk::limits::MAPPED_RECT_BYTES / (1024 * 3)) + 1;
    const Case cases[] = {
        {"in its layer", 64, 16, false, true},
        {"in the undo step", 64, 16, true, true},
        {"mapped by the plug-in", 1024, mapped_rows, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        vesk::SharedBuffer spare;
        const uint8_t *first = nullptr;
        {
            HostCore core;
            const OneLayerImage made =
                core.create_one_layer_image("Frame", c.w, c.h, RGB_IMAGE, error);
            ASSERT_NE(made.pixels, nullptr) << error;
            first = made.pixels;
            std::memset(made.pixels, 0x5a, size_t(c.w) * c.h * 3);
            vesk::SharedBuffer lent;
            ASSERT_TRUE(
                core.read_rect(made.layer, false, {0, 0, int32_t(c.w), int32_t(c.h)}, lent, error))
                << error;
            if (c.merged) {
                vesk::SharedBuffer fixed = copy_buffer(lent, error);
                ASSERT_TRUE(core.write_rect(made.layer, true, {0, 0, int32_t(c.w), int32_t(c.h)},
                                            std::move(fixed), error))
                    << error;
                ASSERT_TRUE(core.merge_shadow(made.layer, true, error)) << error;
                ASSERT_NE(core.layer(made.layer)->pixels.data(), first);
            }
            spare = core.take_reusable(first);
        }
        EXPECT_EQ(bool(spare), c.reusable);
        if (!c.reusable)
            continue;
        HostCore next;
        const OneLayerImage made =
            next.create_one_layer_image("Next", c.w, c.h, RGB_IMAGE, error, &spare);
        ASSERT_NE(made.pixels, nullptr) << error;
        EXPECT_EQ(made.pixels, first);
        EXPECT_FALSE(spare);
        EXPECT_EQ(made.pixels[0], 0x5a); // its bytes until the caller writes them
        // One of another size is left to the caller, and the image gets a buffer of its own.
        vesk::SharedBuffer other = vesk::SharedBuffer::create(10, error);
        const OneLayerImage apart =
            next.create_one_layer_image("Apart", c.w, c.h, RGB_IMAGE, error, &other);
        ASSERT_NE(apart.pixels, nullptr) << error;
        EXPECT_TRUE(other);
        EXPECT_NE(apart.pixels, other.data());
    }
}

} // namespace
