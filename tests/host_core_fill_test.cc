// Fills, writes and undo steps of the host core, on drawables that already hold pixels: a fill
// that leaves only zero bytes swaps in fresh memory, and must look exactly like writing them;
// a drawable read whole is not written again.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "host/core/host_core.h"
#include "hostlib/host.h"
#include "tests/host_fixture.h"

namespace {

using namespace vesk::host;

struct FillCase {
    int32_t type;
    int32_t fill;
    std::vector<uint8_t> pixel; // every pixel afterwards
};

std::vector<uint8_t> bytes_of(const vesk::SharedBuffer &b) {
    return {b.data(), b.data() + b.size()};
}

std::vector<uint8_t> read_all(HostCore &core, int32_t id) {
    const Layer *l = core.layer(id);
    vesk::SharedBuffer out;
    std::string error;
    EXPECT_TRUE(
        core.read_rect(id, false, {0, 0, int32_t(l->width), int32_t(l->height)}, out, error))
        << error;
    return bytes_of(out);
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
        HostImage f;
        make_host_image(f, 5, 3, c.type, std::vector<uint8_t>(15 * c.pixel.size(), 0x5a));
        std::string error;
        ASSERT_TRUE(f.core.fill(f.layer, c.fill, error)) << error;
        std::vector<uint8_t> want;
        for (int i = 0; i < 15; i++)
            want.insert(want.end(), c.pixel.begin(), c.pixel.end());
        EXPECT_EQ(read_all(f.core, f.layer), want) << "type " << c.type << " fill " << c.fill;
        EXPECT_EQ(f.core.layer(f.layer)->pixels.size(), want.size());
    }
}

TEST(HostCoreFill, UndoPixelsAreThoseAMergeReplaced) {
    HostImage f;
    make_host_image(f, 4, 2, RGB_IMAGE, std::vector<uint8_t>(24, 7));
    HostCore &core = f.core;
    const int32_t layer = f.layer;
    std::string error;
    EXPECT_EQ(core.undo_pixels(layer), nullptr);
    vesk::SharedBuffer shadow = vesk::SharedBuffer::create(24, error);
    std::memset(shadow.data(), 9, 24);
    ASSERT_TRUE(core.write_rect(layer, true, {0, 0, 4, 2}, std::move(shadow), error)) << error;
    ASSERT_TRUE(core.merge_shadow(layer, true, error)) << error;
    const vesk::SharedBuffer *before = core.undo_pixels(layer);
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(bytes_of(*before), std::vector<uint8_t>(24, 7));
    EXPECT_EQ(read_all(core, layer), std::vector<uint8_t>(24, 9));
    ASSERT_TRUE(core.undo());
    EXPECT_EQ(core.undo_pixels(layer), nullptr);
}

// A plug-in may keep the storage of a whole-drawable read mapped: it must keep what it read
// whatever the host does to the drawable afterwards.
TEST(HostCoreFill, ALentDrawableIsNeverWrittenAgain) {
    const std::vector<uint8_t> sevens(24, 7);
    HostImage f;
    make_host_image(f, 4, 2, RGB_IMAGE, sevens);
    HostCore &core = f.core;
    const int32_t layer = f.layer;
    std::string error;
    const Rect all{0, 0, 4, 2}, part{1, 0, 2, 1};
    auto written = [&](bool shadow) {
        vesk::SharedBuffer p = vesk::SharedBuffer::create(6, error);
        std::memset(p.data(), 1, 6);
        return core.write_rect(layer, shadow, part, std::move(p), error);
    };
    vesk::SharedBuffer lent;
    ASSERT_TRUE(core.read_rect(layer, false, all, lent, error)) << error;
    ASSERT_TRUE(core.fill(layer, BG_IMAGE_FILL, error)) << error;
    EXPECT_EQ(bytes_of(lent), sevens);

    ASSERT_TRUE(core.read_rect(layer, false, all, lent, error)) << error;
    ASSERT_TRUE(written(false)) << error;
    EXPECT_EQ(bytes_of(lent), std::vector<uint8_t>(24, 255));
    EXPECT_EQ(read_all(core, layer)[3], 1);

    // The shadow too, once it has been read whole.
    ASSERT_TRUE(written(true)) << error;
    vesk::SharedBuffer shadow;
    ASSERT_TRUE(core.read_rect(layer, true, all, shadow, error)) << error;
    const std::vector<uint8_t> before = bytes_of(shadow);
    vesk::SharedBuffer p = vesk::SharedBuffer::create(6, error);
    std::memset(p.data(), 2, 6);
    ASSERT_TRUE(core.write_rect(layer, true, part, std::move(p), error)) << error;
    EXPECT_EQ(bytes_of(shadow), before);
    ASSERT_TRUE(core.merge_shadow(layer, true, error)) << error;
    EXPECT_EQ(read_all(core, layer)[3], 2);
}

// Writes ones over rect of the drawable or its shadow.
bool write_ones(HostCore &core, int32_t layer, bool shadow, Rect r, std::string &error) {
    const size_t size = size_t(r.w) * r.h * core.layer(layer)->bpp;
    vesk::SharedBuffer p = vesk::SharedBuffer::create(size, error);
    std::memset(p.data(), 1, size);
    return core.write_rect(layer, shadow, r, std::move(p), error);
}

// Kept pixels are the drawable's own buffer, not a copy, and stay as they were and where they
// were through every change the drawable can go through, the buffer let go or not.
TEST(HostCoreFill, KeptPixelsOutliveEveryChange) {
    const struct {
        const char *name;
        bool (*change)(HostCore &, int32_t, std::string &);
    } cases[] = {
        {"cleared",
         [](HostCore &c, int32_t l, std::string &e) { return c.fill(l, FG_IMAGE_FILL, e); }},
        {"filled",
         [](HostCore &c, int32_t l, std::string &e) { return c.fill(l, BG_IMAGE_FILL, e); }},
        {"written in part",
         [](HostCore &c, int32_t l, std::string &e) {
             return write_ones(c, l, false, {1, 0, 2, 1}, e);
         }},
        {"written whole",
         [](HostCore &c, int32_t l, std::string &e) {
             return write_ones(c, l, false, {0, 0, 4, 2}, e);
         }},
        {"merged",
         [](HostCore &c, int32_t l, std::string &e) {
             return write_ones(c, l, true, {1, 0, 2, 1}, e) && c.merge_shadow(l, false, e);
         }},
        {"merged, undone, written",
         [](HostCore &c, int32_t l, std::string &e) {
             return write_ones(c, l, true, {0, 0, 4, 2}, e) && c.merge_shadow(l, true, e) &&
                    c.undo() && write_ones(c, l, false, {1, 0, 2, 1}, e);
         }},
    };
    const std::vector<uint8_t> sevens(24, 7);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostImage f;
        make_host_image(f, 4, 2, RGB_IMAGE, sevens);
        std::string error;
        const uint8_t *kept = f.core.keep_pixels(f.layer, error);
        ASSERT_EQ(kept, f.core.layer(f.layer)->pixels.data());
        ASSERT_TRUE(c.change(f.core, f.layer, error)) << error;
        EXPECT_NE(pixels_of(f.core, f.layer), sevens);
        EXPECT_EQ(std::vector<uint8_t>(kept, kept + 24), sevens);
    }
    HostCore core;
    std::string error;
    EXPECT_EQ(core.keep_pixels(7, error), nullptr);
    EXPECT_FALSE(error.empty());
}

// Runs body with every descriptor number below the limit taken, so that nothing it opens or
// duplicates can succeed.
template <typename Body> void without_descriptors(Body body) {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit tight = old;
    tight.rlim_cur = rlim_t(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    body();
    ::setrlimit(RLIMIT_NOFILE, &old);
}

// A whole read that fails lends nothing, and must not forget the lend of an earlier one.
TEST(HostCoreFill, AFailedReadKeepsAnEarlierLend) {
    for (bool shadow : {false, true}) {
        SCOPED_TRACE(shadow ? "shadow" : "pixels");
        HostImage f;
        make_host_image(f, 4, 2, RGB_IMAGE, std::vector<uint8_t>(24, 7));
        HostCore &core = f.core;
        std::string error;
        const Rect all{0, 0, 4, 2}, part{1, 0, 2, 1};
        auto write_part = [&](uint8_t value) {
            vesk::SharedBuffer p = vesk::SharedBuffer::create(6, error);
            std::memset(p.data(), value, 6);
            return core.write_rect(f.layer, shadow, part, std::move(p), error);
        };
        if (shadow) {
            ASSERT_TRUE(write_part(1)) << error;
        }
        vesk::SharedBuffer lent;
        ASSERT_TRUE(core.read_rect(f.layer, shadow, all, lent, error)) << error;
        const std::vector<uint8_t> before = bytes_of(lent);
        without_descriptors([&] {
            vesk::SharedBuffer again;
            EXPECT_FALSE(core.read_rect(f.layer, shadow, all, again, error));
        });
        ASSERT_TRUE(write_part(2)) << error;
        EXPECT_EQ(bytes_of(lent), before);
        if (shadow) {
            ASSERT_TRUE(core.merge_shadow(f.layer, false, error)) << error;
        }
        EXPECT_EQ(read_all(core, f.layer)[3], 2);
    }
}

} // namespace
