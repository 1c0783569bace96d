// The pass through the real host and plug-in on a drawable large enough for the host library
// to map it into the pass instead of copying it: the results are the plain loop's, the source
// is untouched, and one undo restores it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/core/host_core.h"
#include "host/plugins/plugin_process.h"
#include "hostlib/host.h"
#include "plugin/vesk.h"
#include "signal/scan_row.h"
#include "signal/video_signal.h"

namespace {

using namespace vesk::host;

// At four bytes a pixel the same size comes to 48,012,000 bytes, in rows of 16,004.
constexpr uint32_t kWidth = 4001, kHeight = 3000; // 36 MB at 3 bytes a pixel, odd rows

// Bands of safe and saturated colours, varied pixel by pixel.
std::vector<uint8_t> content(int bpp) {
    std::vector<uint8_t> px;
    px.reserve(size_t(kWidth) * kHeight * bpp);
    uint32_t seed = 3;
    for (uint32_t y = 0; y < kHeight; y++)
        for (uint32_t x = 0; x < kWidth; x++) {
            // The arithmetic wraps modulo 2^32 and the seed starts at 3 on every call, so a given
            // bpp yields the same pixels each time.
            seed = seed * 1103515245u + 12345u;
            // Blocks are 97 by 61 pixels, and one in three along a row is vivid: x 0 to 96 of the
            // top row is, x 97 to 290 is not.
            bool vivid = (x / 97 + y / 61) % 3 == 0;
            // The top five bits give 0 to 31. Added to 230 this can pass 255 and wrap: noise 31
            // makes 261, stored as 5.
            uint8_t noise = uint8_t(seed >> 27);
            px.push_back(vivid ? uint8_t(230 + noise) : uint8_t(x));
            px.push_back(vivid ? noise : uint8_t(y));
            px.push_back(vivid ? uint8_t(x * 3) : uint8_t(128));
            if (bpp == 4)
                px.push_back(uint8_t(x + y));
        }
    return px;
}

// What the plain loop makes of the pixels.
std::vector<uint8_t> expected(const std::vector<uint8_t> &src, int bpp, int mode, int action,
                              bool new_layer) {
    // The tables are built for this mode before the state is set up and the first row scanned.
    build_signal_tables(mode);
    ScanState st;
    scan_state_init(&st, mode, action, bpp, new_layer);
    // A new layer takes four bytes a pixel whatever the source has; in place, the source's own
    // layout stays.
    std::vector<uint8_t> out(size_t(kWidth) * kHeight * (new_layer ? 4 : bpp));
    unsigned char *t = out.data();
    // The output moves on by what scan_row returns, while the source offset is worked out from the
    // row number, because the two may differ in bytes a pixel.
    for (uint32_t y = 0; y < kHeight; y++)
        t += scan_row(&st, t, src.data() + size_t(y) * kWidth * bpp, kWidth);
    return out;
}

std::vector<uint8_t> pixels_of(const Layer &l) {
    return {l.pixels.data(), l.pixels.data() + l.pixels.size()};
}

struct LargeCase {
    int bpp;
    bool new_layer;
    int action;
};

TEST(LargePass, ResultsOfThePlainLoopAndTheSourceUntouched) {
    // Between them the cases cover both layouts, both targets and two actions.
    for (LargeCase c : {LargeCase{3, true, ACTION_REDUCE_SATURATION},
                        LargeCase{4, false, ACTION_REDUCE_LUMINANCE}}) {
        const int bpp = c.bpp;
        const bool new_layer = c.new_layer;
        SCOPED_TRACE(testing::Message() << "bpp " << bpp << " new layer " << new_layer);
        const std::vector<uint8_t> src = content(bpp);
        HostCore core;
        std::string error;
        const OneLayerImage made = core.create_one_layer_image(
            "Background", kWidth, kHeight, bpp == 4 ? RGBA_IMAGE : RGB_IMAGE, error);
        ASSERT_NE(made.pixels, nullptr) << error;
        const int32_t image = made.image, layer = made.layer;
        std::memcpy(made.pixels, src.data(), src.size());

        std::vector<vesk::protocol::Value> params;
        // Types and values pair up by index, in the order the procedure declares its parameters;
        // the loop below counts six of them.
        const int32_t types[] = {PARAM_INT32, PARAM_IMAGE, PARAM_DRAWABLE,
                                 PARAM_INT32, PARAM_INT32, PARAM_INT32};
        const int32_t values[] = {RUN_NONINTERACTIVE, image,    layer,
                                  STANDARD_PAL,       c.action, new_layer ? 1 : 0};
        for (int i = 0; i < 6; i++) {
            vesk::protocol::Value v;
            v.type = types[i];
            v.i = values[i];
            params.push_back(v);
        }
        RunResult r = run_plugin(core, VESK_TEST_PLUGIN, PLUG_IN_NAME, params, {});
        // A run can succeed as an exchange and still report failure, so the status is checked
        // separately.
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.returns.at(0).i, STATUS_SUCCESS);

        const std::vector<uint8_t> want = expected(src, bpp, STANDARD_PAL, c.action, new_layer);
        const Image *im = core.image(image);
        if (new_layer) {
            // The new layer comes in at index 0, above the source, whose id still finds it.
            ASSERT_EQ(im->layers.size(), 2u);
            EXPECT_TRUE(pixels_of(*core.layer(im->layers[0])) == want);
            EXPECT_TRUE(pixels_of(*core.layer(layer)) == src);
        } else {
            EXPECT_TRUE(pixels_of(*core.layer(layer)) == want);
            // In place the source is overwritten, so undo has to bring it back before it can be
            // compared.
            ASSERT_TRUE(core.undo());
            EXPECT_TRUE(pixels_of(*core.layer(layer)) == src);
        }
    }
}

} // namespace
