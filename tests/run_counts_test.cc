// Counting unsafe pixels by marking runs of the real plug-in over bands of rows: whatever the
// band, the count is the one the signal library's own test gives over the whole image.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/plugin_process.h"
#include "host/scan_procedure.h"
#include "hostlib/host.h"
#include "plugin/vesk.h"
#include "signal/video_signal.h"

namespace {

using namespace vesk::host;

Procedure scan_procedure() {
    std::vector<vesk::protocol::ProcedureDefinition> procs;
    std::string error;
    EXPECT_TRUE(query_plugin(VESK_TEST_PLUGIN, procs, error)) << error;
    for (auto &p : procs)
        if (p.name == PLUG_IN_NAME)
            return {p, VESK_TEST_PLUGIN};
    ADD_FAILURE() << "no " << PLUG_IN_NAME;
    return {};
}

// Colours over the whole cube, some of them unsafe; alpha 0 on every third pixel.
std::vector<uint8_t> colours(uint32_t width, uint32_t height, uint32_t channels) {
    std::vector<uint8_t> p(size_t(width) * height * channels);
    for (size_t i = 0; i < size_t(width) * height; i++) {
        uint8_t *q = &p[i * channels];
        q[0] = uint8_t(i * 53);
        q[1] = uint8_t(i * 97 + 40);
        q[2] = uint8_t(i * 31 + 200);
        if (channels == 4)
            q[3] = i % 3 == 0 ? 0 : 255;
    }
    return p;
}

uint64_t unsafe_by_the_test(const std::vector<uint8_t> &p, uint32_t channels, int standard) {
    build_signal_tables(standard);
    uint64_t n = 0;
    for (size_t i = 0; i < p.size(); i += channels)
        n += uint64_t(pixel_is_unsafe(p[i], p[i + 1], p[i + 2]));
    return n;
}

TEST(CountUnsafe, BandsCountWhatTheWholeImageHolds) {
    const Procedure proc = scan_procedure();
    ASSERT_FALSE(proc.plugin_path.empty());
    constexpr uint32_t W = 9, H = 7;
    const struct {
        uint32_t channels;
        int standard;
        uint64_t band_pixels;
    } cases[] = {
        {3, STANDARD_NTSC, CHECK_BAND_PIXELS}, // one band
        {3, STANDARD_NTSC, W},                 // a row a band
        {3, STANDARD_PAL, 3 * W},              // the last band shorter
        {4, STANDARD_NTSC, 2 * W + 4},         // not whole rows: two
        {4, STANDARD_PAL, 1},                  // less than a row: one
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, bands of " +
                     std::to_string(c.band_pixels));
        const std::vector<uint8_t> p = colours(W, H, c.channels);
        const uint64_t want = unsafe_by_the_test(p, c.channels, c.standard);
        ASSERT_GT(want, 0u);
        ASSERT_LT(want, uint64_t(W) * H);
        const RasterView view(W, H, c.channels, p.data(), p.size());
        EXPECT_EQ(count_unsafe(proc, view, {c.standard, {}}, {}, "colours", c.band_pixels), want);
    }
}

} // namespace
