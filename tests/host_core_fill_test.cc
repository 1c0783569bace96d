// Fills, writes and undo steps of the host core, on drawables that already hold pixels: a fill
// that leaves only zero bytes swaps in fresh memory, and must look exactly like writing them;
// a drawable read whole is not written again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/host_core.h"
#include "hostlib/host.h"

namespace {

using namespace vesk::host;

struct FillCase {
    int32_t type;
    int32_t fill;
    std::vector<uint8_t> pixel; // every pixel afterwards
};

std::vector<uint8_t> read_all(HostCore &core, int32_t id) {
    const Layer *l = core.layer(id);
    vesk::SharedBuffer out;
    std::string error;
    EXPECT_TRUE(
        core.read_rect(id, false, {0, 0, int32_t(l->width), int32_t(l->height)}, out, error))
        << error;
    return {out.data(), out.data() + out.size()};
}

TEST(HostCoreFill, EveryFillOverPixelsAlreadyThere) {
    const FillCase cases[] = {
        {RGBA_IMAGE, TRANS_IMAGE_FILL, {0, 0, 0, 0}},
        {RGB_IMAGE, FG_IMAGE_FILL, {0, 0, 0}},
        {RGB_IMAGE, BG_IMAGE_FILL, {255, 255, 255}},
        {RGB_IMAGE, TRANS_IMAGE_FILL, {255, 255, 255}},
        {RGBA_IMAGE, FG_IMAGE_FILL, {0, 0, 0, 255}},
        {RGBA_IMAGE, WHITE_IMAGE_FILL, {255, 255, 255, 255}},
    };
    for (const FillCase &c : cases) {
        HostCore core;
        std::string error;
        int32_t image = core.create_image(5, 3);
        int32_t layer = core.create_layer(image, "l", 5, 3, c.type, 100, NORMAL_MODE, error);
        ASSERT_GE(layer, 0) << error;
        Layer *l = core.layer(layer);
        std::memset(l->pixels.data(), 0x5a, l->pixels.size());
        ASSERT_TRUE(core.fill(layer, c.fill, error)) << error;
        std::vector<uint8_t> want;
        for (int i = 0; i < 15; i++)
            want.insert(want.end(), c.pixel.begin(), c.pixel.end());
        EXPECT_EQ(read_all(core, layer), want) << "type " << c.type << " fill " << c.fill;
        EXPECT_EQ(core.layer(layer)->pixels.size(), want.size());
    }
}

TEST(HostCoreFill, UndoPixelsAreThoseAMergeReplaced) {
    HostCore core;
    std::string error;
    int32_t image = core.create_image(4, 2);
    int32_t layer = core.create_layer(image, "l", 4, 2, RGB_IMAGE, 100, NORMAL_MODE, error);
    ASSERT_GE(layer, 0) << error;
    EXPECT_EQ(core.undo_pixels(layer), nullptr);
    std::memset(core.layer(layer)->pixels.data(), 7, 24);
    vesk::SharedBuffer shadow = vesk::SharedBuffer::create(24, error);
    std::memset(shadow.data(), 9, 24);
    ASSERT_TRUE(core.write_rect(layer, true, {0, 0, 4, 2}, std::move(shadow), error)) << error;
    ASSERT_TRUE(core.merge_shadow(layer, true, error)) << error;
    const vesk::SharedBuffer *before = core.undo_pixels(layer);
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(before->data(), before->data() + 24),
              std::vector<uint8_t>(24, 7));
    EXPECT_EQ(read_all(core, layer), std::vector<uint8_t>(24, 9));
    ASSERT_TRUE(core.undo());
    EXPECT_EQ(core.undo_pixels(layer), nullptr);
}

// A plug-in may keep the storage of a whole-drawable read mapped: it must keep what it read
// whatever the host does to the drawable afterwards.
TEST(HostCoreFill, ALentDrawableIsNeverWrittenAgain) {
    HostCore core;
    std::string error;
    int32_t image = core.create_image(4, 2);
    int32_t layer = core.create_layer(image, "l", 4, 2, RGB_IMAGE, 100, NORMAL_MODE, error);
    ASSERT_GE(layer, 0) << error;
    std::memset(core.layer(layer)->pixels.data(), 7, 24);
    const std::vector<uint8_t> sevens(24, 7);
    const Rect all{0, 0, 4, 2}, part{1, 0, 2, 1};
    auto written = [&](bool shadow) {
        vesk::SharedBuffer p = vesk::SharedBuffer::create(6, error);
        std::memset(p.data(), 1, 6);
        return core.write_rect(layer, shadow, part, std::move(p), error);
    };
    vesk::SharedBuffer lent;
    ASSERT_TRUE(core.read_rect(layer, false, all, lent, error)) << error;
    ASSERT_TRUE(core.fill(layer, BG_IMAGE_FILL, error)) << error;
    EXPECT_EQ(std::vector<uint8_t>(lent.data(), lent.data() + 24), sevens);

    ASSERT_TRUE(core.read_rect(layer, false, all, lent, error)) << error;
    ASSERT_TRUE(written(false)) << error;
    EXPECT_EQ(std::vector<uint8_t>(lent.data(), lent.data() + 24), std::vector<uint8_t>(24, 255));
    EXPECT_EQ(read_all(core, layer)[3], 1);

    // The shadow too, once it has been read whole.
    ASSERT_TRUE(written(true)) << error;
    vesk::SharedBuffer shadow;
    ASSERT_TRUE(core.read_rect(layer, true, all, shadow, error)) << error;
    std::vector<uint8_t> before(shadow.data(), shadow.data() + 24);
    vesk::SharedBuffer p = vesk::SharedBuffer::create(6, error);
    std::memset(p.data(), 2, 6);
    ASSERT_TRUE(core.write_rect(layer, true, part, std::move(p), error)) << error;
    EXPECT_EQ(std::vector<uint8_t>(shadow.data(), shadow.data() + 24), before);
    ASSERT_TRUE(core.merge_shadow(layer, true, error)) << error;
    EXPECT_EQ(read_all(core, layer)[3], 2);
}

} // namespace
