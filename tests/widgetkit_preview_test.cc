// Thumbnails and the preview pane. Thumbnails of real drawables are built by a small plug-in
// (thumbnail_plugin) run against a host core in this process; the pane is built here. Needs a
// display (scripts/test.sh provides Xvfb).
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/core/host_core.h"
#include "host/plugins/plugin_process.h"
#include "hostlib/host.h"
#include "tests/gtk_support.h"
#include "tests/host_fixture.h"
#include "widgetkit/wk.h"

namespace {

using namespace gtk_support;
using namespace vesk::host;
using vesk::protocol::Value;

// The build supplies the program's path through this macro. The same program holds both procedures
// run here, "thumbnail" and "pane".
const std::string kPlugin = VESK_TEST_THUMBNAIL_PLUGIN;

// Registered during static initialisation, so it is in place before the tests start. The framework
// owns the environment from then on, and it must not be deleted here.
testing::Environment *const toolkit_environment =
    testing::AddGlobalTestEnvironment(new ToolkitEnvironment);

// ---- Thumbnail sizes ------------------------------------------------------------------------

struct SizeCase {
    uint32_t w, h;
    // The longer side becomes 100 and the other is cut off, not rounded: 5 / 10.0 is 0.5 and gives
    // 0, while 7 / 0.35 falls just under 20 and gives 19. With equal sides the height counts as
    // the longer one, so 7 x 7 becomes 99 x 100.
    int width, height;
    // Source pixels per thumbnail pixel, the longer side times 0.01: 640 gives 6.4. Below 1 the
    // thumbnail enlarges the source.
    double scale;
};
// The short side is a truncated double quotient by a scale made with the factor 0.01.
const SizeCase kSizes[] = {
    {640, 480, 100, 75, 6.4}, {7, 7, 99, 100, 0.07},  {35, 7, 100, 19, 0.35},
    {1, 1, 100, 100, 0.01},   {50, 30, 100, 60, 0.5}, {1000, 5, 100, 0, 10.0},
    {0, 0, 0, 0, 0.0}, // what a refused drawable query gives
};

// Works on a hand-made drawable record, so no host takes part: the sizes must follow from the
// record's fields alone.
TEST(ThumbnailSize, FollowsTheLongerSide) {
    for (const SizeCase &c : kSizes) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        GDrawable drawable = {1, c.w, c.h, 3};
        WkThumbnail *t = wk_thumbnail_new(&drawable);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->width, c.width);
        EXPECT_EQ(t->height, c.height);
        // The scale is a product with 0.01, which binary floating point cannot hold exactly, so
        // the comparison allows a few units in the last place.
        EXPECT_DOUBLE_EQ(t->scale, c.scale);
        EXPECT_EQ(t->bpp, 3);
        EXPECT_EQ(t->data, nullptr);
        // The caller owns the thumbnail and releases it with free. As data is null at this point,
        // there is no pixel buffer to release first.
        free(t);
    }
}

// ---- Thumbnails of drawables through the host -------------------------------------------

struct Thumb {
    // A size of -1 matches no expected size, not even the 0 of an empty thumbnail, so a failed run
    // cannot pass for an empty one.
    int width = -1, height = -1;
    double scale = 0;
    // Stays -1 when the plug-in made no layer, which is also what it returns for a thumbnail
    // without pixels.
    int32_t layer = -1;
    std::vector<uint8_t> pixels;
    int rows_read = -1;
};

using Source = HostImage;

// The arguments both procedures take, in this order: run mode, image, drawable. The noninteractive
// mode lets them run without asking the user anything.
std::vector<Value> request(const Source &s) {
    std::vector<Value> params(3);
    params[0].type = PARAM_INT32;
    params[0].i = RUN_NONINTERACTIVE;
    params[1].type = PARAM_IMAGE;
    params[1].i = s.image;
    params[2].type = PARAM_DRAWABLE;
    params[2].i = s.layer;
    return params;
}

// Runs the plug-in once against the source's core and unpacks its five return values: status,
// width, height, scale and layer. The pixels come back as a layer in that core, which can still be
// read after the plug-in has ended.
Thumb thumbnail_through_host(Source &s) {
    Thumb t;
    RunResult r = run_plugin(s.core, kPlugin, "thumbnail", request(s), {});
    EXPECT_TRUE(r.ok) << r.error;
    // The count is tested before the status and the other values are indexed. On failure the
    // caller gets the defaults of Thumb along with a recorded test failure.
    if (!r.ok || r.returns.size() != 5 || r.returns[0].i != STATUS_SUCCESS) {
        ADD_FAILURE() << "the thumbnail plug-in failed";
        return t;
    }
    t.width = r.returns[1].i;
    t.height = r.returns[2].i;
    t.scale = r.returns[3].f;
    t.layer = r.returns[4].i;
    if (t.layer >= 0) {
        Layer *l = s.core.layer(t.layer);
        EXPECT_EQ(l->width, uint32_t(t.width));
        EXPECT_EQ(l->height, uint32_t(t.height));
        t.pixels = pixels_of(s.core, t.layer);
    }
    // Every caller passes a fresh Source and runs one plug-in on it, so no earlier run adds to
    // this count.
    t.rows_read = s.core.counters().rows_read;
    return t;
}

// RGB pixels that name their own position: red and green the low bytes of x and y, blue their
// high nibbles.
std::vector<uint8_t> coordinate_pixels(uint32_t w, uint32_t h) {
    std::vector<uint8_t> px;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            px.push_back(uint8_t(x));
            px.push_back(uint8_t(y));
            // Blue holds bits 8 to 11 of x in its low half and those of y in its high half, so
            // positions stay distinct up to 4095. For x = 633, y = 473 the pixel is red 121, green
            // 217, blue 2 + 16 = 18.
            px.push_back(uint8_t((x >> 8) | ((y >> 8) << 4)));
        }
    return px;
}
// The inverse of coordinate_pixels: it tells which source pixel a thumbnail pixel was copied from.
// Red 121 with a low blue half of 2 gives 121 + 512 = 633. This only works for pixels copied
// whole, since a blend of neighbours would decode to some other position.
std::array<int, 2> source_of(const Thumb &t, int x, int y) {
    const uint8_t *p = &t.pixels[(size_t(y) * t.width + x) * 3];
    return {p[0] | (p[2] & 15) << 8, p[1] | (p[2] >> 4) << 8};
}

struct Spot {
    int x, y;   // thumbnail pixel
    int sx, sy; // the source pixel it must show
};
struct SamplingCase {
    SizeCase size;
    std::vector<Spot> spots;
};

// Since each source pixel names its own position, the thumbnail itself shows which pixels were
// sampled, and the host's row counter shows how much was read to get them.
TEST(ThumbnailFromDrawable, SamplesNearestNeighboursOfTheSampledRowsOnly) {
    const SamplingCase cases[] = {
        {kSizes[0], {{0, 1, 0, 6}, {0, 74, 0, 473}, {99, 0, 633, 0}}},
        {kSizes[1], {{98, 99, 6, 6}}},
        {kSizes[2], {{99, 18, 34, 6}}},
        {kSizes[3], {{0, 0, 0, 0}, {99, 99, 0, 0}}},
        {kSizes[4], {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 1, 1, 0}, {99, 59, 49, 29}}},
        {kSizes[5], {}},
    };
    for (const SamplingCase &c : cases) {
        const SizeCase &s = c.size;
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
        Source src;
        std::vector<uint8_t> px = coordinate_pixels(s.w, s.h);
        make_host_image(src, s.w, s.h, RGB_IMAGE, px);
        Thumb t = thumbnail_through_host(src);

        EXPECT_EQ(t.width, s.width);
        EXPECT_EQ(t.height, s.height);
        EXPECT_DOUBLE_EQ(t.scale, s.scale);
        EXPECT_EQ(t.rows_read, s.height) << "one whole source row per thumbnail row, no more";
        EXPECT_EQ(pixels_of(src.core, src.layer), px) << "the drawable is only read";
        // 1000 x 5 comes out 100 x 0: there is no layer to look at, so the pixel checks are
        // skipped.
        if (s.height == 0) {
            EXPECT_EQ(t.layer, -1);
            continue;
        }
        // Has to stop the test on a mismatch, because source_of indexes the pixels without a range
        // check.
        ASSERT_EQ(t.pixels.size(), size_t(s.width) * s.height * 3);
        for (int y = 0; y < t.height; y++)
            for (int x = 0; x < t.width; x++) {
                // Truncation picks the source pixel: in 640 x 480, column 99 is 99 * 6.4 = 633.6
                // and shows column 633.
                std::array<int, 2> expected = {int(x * t.scale), int(y * t.scale)};
                ASSERT_EQ(source_of(t, x, y), expected) << "at " << x << "," << y;
            }
        // The loop above relies on the scale the plug-in reported. These spots are fixed numbers,
        // so they also hold the result to positions worked out beforehand.
        for (const Spot &p : c.spots)
            EXPECT_EQ(source_of(t, p.x, p.y), (std::array<int, 2>{p.sx, p.sy}))
                << "at " << p.x << "," << p.y;
    }
}

// The host refuses to describe a drawable it does not hold, which then reads as 0 x 0.
TEST(ThumbnailFromDrawable, OfARefusedDrawableIsEmpty) {
    Source src;
    make_host_image(src, 4, 3, RGB_IMAGE, std::vector<uint8_t>(36, 9));
    // Only the drawable's id is made wrong; the image id stays valid. The run itself must still
    // succeed, with an empty thumbnail as its answer.
    src.layer += 1000;
    Thumb t = thumbnail_through_host(src);
    EXPECT_EQ(t.width, 0);
    EXPECT_EQ(t.height, 0);
    EXPECT_EQ(t.layer, -1);
    EXPECT_EQ(t.rows_read, 0);
}

TEST(ThumbnailFromDrawable, MapsOneToFourChannelsOntoRgb) {
    struct Case {
        int type;
        uint32_t bpp;
        std::array<uint8_t, 3> rgb;
    };
    // A source of n channels uses the first n bytes. All four differ, so a swapped or misplaced
    // channel shows up.
    const uint8_t source_pixel[] = {10, 20, 30, 40};
    const Case cases[] = {
        {GRAY_IMAGE, 1, {10, 10, 10}},
        {GRAYA_IMAGE, 2, {10, 20, 10}}, // green carries the alpha
        {RGB_IMAGE, 3, {10, 20, 30}},
        {RGBA_IMAGE, 4, {10, 20, 30}}, // alpha dropped
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bpp << " bytes per pixel");
        const uint32_t w = 4, h = 3;
        std::vector<uint8_t> px;
        for (uint32_t i = 0; i < w * h; i++)
            px.insert(px.end(), source_pixel, source_pixel + c.bpp);
        Source src;
        make_host_image(src, w, h, c.type, px);
        Thumb t = thumbnail_through_host(src);
        // These checks also guard the loop below, which would pass without testing anything if the
        // run had failed and left no pixels.
        ASSERT_EQ(t.width, 100);
        ASSERT_EQ(t.height, 75);
        // The step is 3 whatever the source's depth, as the thumbnail is RGB in every case.
        for (size_t i = 0; i < t.pixels.size(); i += 3)
            ASSERT_EQ((std::array<uint8_t, 3>{t.pixels[i], t.pixels[i + 1], t.pixels[i + 2]}),
                      c.rgb)
                << "pixel " << i / 3;
    }
}

TEST(PreviewPaneInAPlugIn, TakesTheHostsGamma) {
    Source src;
    make_host_image(src, 2, 2, RGB_IMAGE, std::vector<uint8_t>(12, 0));
    // Set before the run, since the plug-in builds its pane during it and reports the gamma as its
    // second return value.
    src.core.gamma = 2.2;
    RunResult r = run_plugin(src.core, kPlugin, "pane", request(src), {});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.returns.size(), 2u);
    EXPECT_EQ(r.returns[0].i, STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(r.returns[1].f, 2.2);
}

// ---- The pane and its "Do Preview" switch ---------------------------------------------------

const Packing kNatural = {FALSE, FALSE, 0};

// The hooks are plain function pointers and cannot carry state, so their calls are recorded at
// file scope. Two hooks are needed to tell whose was called.
std::vector<int> hook_a_calls, hook_b_calls;
void hook_a(int arg) {
    hook_a_calls.push_back(arg);
}
void hook_b(int arg) {
    hook_b_calls.push_back(arg);
}

// Each pane brings its own hook.
class PreviewPane : public KitWidgetTest {
  protected:
    void SetUp() override {
        KitWidgetTest::SetUp();
        // The hook is a global that outlives a test, so one left by an earlier pane would still be
        // called here.
        wk_preview_hook = nullptr;
        hook_a_calls.clear();
        hook_b_calls.clear();
    }
    GtkWidget *pane(void (*hook)(int)) { return wk_preview_new(box, &thumbnail, hook); }
    // The "Do Preview" button of the pane whose preview is given.
    static GtkWidget *switch_of(GtkWidget *preview) {
        // Two steps up from the preview: its inner frame, then the vbox, whose second child is the
        // button. Starting from the preview finds the right button even when the box holds several
        // panes.
        GtkWidget *vbox = gtk_widget_get_parent(gtk_widget_get_parent(preview));
        return children(vbox).at(1);
    }
    // The toolkit emits "toggled" only when the state really changes, so setting a button to the
    // state it already has runs no handler.
    static void set(GtkWidget *button, bool on) {
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), on);
    }

    WkThumbnail thumbnail = {100, 75, 3, 6.4, nullptr};
};

TEST_F(PreviewPane, FramesAPreviewOfTheThumbnailsSizeAboveTheSwitch) {
    GtkWidget *preview = pane(hook_a);

    std::vector<GtkWidget *> in_box = children(box);
    ASSERT_EQ(in_box.size(), 1u);
    GtkWidget *outer = in_box[0];
    ASSERT_TRUE(GTK_IS_FRAME(outer));
    EXPECT_STREQ(gtk_frame_get_label(GTK_FRAME(outer)), "Preview");
    EXPECT_EQ(gtk_frame_get_shadow_type(GTK_FRAME(outer)), GTK_SHADOW_ETCHED_IN);
    EXPECT_EQ(gtk_container_get_border_width(GTK_CONTAINER(outer)), 0u);
    EXPECT_EQ(packing_of(box, outer), kNatural);

    GtkWidget *vbox = gtk_bin_get_child(GTK_BIN(outer));
    ASSERT_TRUE(GTK_IS_VBOX(vbox));
    EXPECT_FALSE(gtk_box_get_homogeneous(GTK_BOX(vbox)));
    EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(vbox)), 2);
    EXPECT_EQ(gtk_container_get_border_width(GTK_CONTAINER(vbox)), 2u);
    std::vector<GtkWidget *> in_vbox = children(vbox);
    ASSERT_EQ(in_vbox.size(), 2u);

    GtkWidget *inner = in_vbox[0];
    ASSERT_TRUE(GTK_IS_FRAME(inner));
    EXPECT_EQ(gtk_frame_get_label(GTK_FRAME(inner)), nullptr);
    EXPECT_EQ(gtk_frame_get_shadow_type(GTK_FRAME(inner)), GTK_SHADOW_IN);
    EXPECT_EQ(gtk_container_get_border_width(GTK_CONTAINER(inner)), 3u);
    EXPECT_EQ(packing_of(vbox, inner), kNatural);
    EXPECT_EQ(gtk_bin_get_child(GTK_BIN(inner)), preview);

    ASSERT_TRUE(GTK_IS_PREVIEW(preview));
    EXPECT_EQ(GTK_PREVIEW(preview)->type, GTK_PREVIEW_COLOR);
    GtkRequisition size;
    gtk_widget_size_request(preview, &size);
    EXPECT_EQ(size.width, 100);
    EXPECT_EQ(size.height, 75);

    GtkWidget *button = in_vbox[1];
    ASSERT_TRUE(GTK_IS_CHECK_BUTTON(button));
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "Do Preview");
    EXPECT_EQ(packing_of(vbox, button), kNatural);

    // Nothing in this test shows a widget, so the pane must have shown each of them itself.
    for (GtkWidget *w : {outer, vbox, inner, preview, button})
        EXPECT_TRUE(gtk_widget_get_visible(w));
}

TEST_F(PreviewPane, DoPreviewSwitchDrivesTheFlagAndCallsTheHookWhenSwitchedOn) {
    // Starting at 1, the first switch-off is a real change; starting at 0 it does nothing. Either
    // way the sequence contains one switch-on, hence a single hook call.
    for (int initial : {1, 0}) {
        SCOPED_TRACE(testing::Message() << "wk_do_preview " << initial);
        wk_do_preview = initial;
        hook_a_calls.clear();
        GtkWidget *button = switch_of(pane(hook_a));
        EXPECT_EQ(is_on(button), initial != 0);
        EXPECT_EQ(wk_preview_hook, hook_a);
        EXPECT_TRUE(hook_a_calls.empty()) << "building the pane calls no hook";

        set(button, false);
        EXPECT_EQ(wk_do_preview, 0);
        set(button, true);
        EXPECT_EQ(wk_do_preview, 1);
        set(button, false);
        EXPECT_EQ(wk_do_preview, 0);
        EXPECT_EQ(hook_a_calls, std::vector<int>{0}) << "only switching on redraws";
    }
}

// Another widget of the kit stands for all of them: the hook they call is the latest pane's.
TEST_F(PreviewPane, KitWidgetsCallTheHookOfTheLatestPane) {
    int bound = 0;
    // Built before any pane exists, while the hook is still null. The widget must therefore look
    // the hook up when it is toggled, not when it is made.
    wk_toggle_new(box, nullptr, "Option", &bound);
    GtkWidget *option = children(box).at(0);
    struct Case {
        const char *panes;
        std::vector<void (*)(int)> hooks;
        std::vector<int> a_calls, b_calls;
    };
    const Case cases[] = {
        {"one pane", {hook_a}, {0, 0}, {}},
        {"a second pane replaces the hook", {hook_a, hook_b}, {}, {0, 0}},
        {"a null hook leaves nothing to call", {hook_a, nullptr}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.panes);
        hook_a_calls.clear();
        hook_b_calls.clear();
        for (void (*hook)(int) : c.hooks)
            pane(hook);
        EXPECT_EQ(wk_preview_hook, c.hooks.back());
        set(option, true);
        set(option, false);
        // Back at 0 with the button off, so the next case's switch-on is again a real change. Both
        // toggles notify, which is why the expected lists hold two zeros.
        EXPECT_EQ(bound, 0);
        EXPECT_EQ(hook_a_calls, c.a_calls);
        EXPECT_EQ(hook_b_calls, c.b_calls);
    }
}

} // namespace
