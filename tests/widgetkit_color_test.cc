// Colour button, built in a plain window and driven through the colour-selection
// dialog's own widgets: its colour (which reports "color_changed"), its OK and Cancel buttons,
// a window-manager close and the Escape key.
#include <gtest/gtest.h>

#include <array>
#include <iterator>
#include <vector>

#include "tests/gtk_support.h"
#include "widgetkit/wk.h"

namespace {

using Color4 = std::array<double, 4>;
constexpr double SENTINEL = -42.0; // in element 3 while opacity is off: must never change

using gtk_support::flush_events;
using gtk_support::notifications;

GtkColorSelectionDialog *dialog_of(const WkColorButton *rec) {
    return GTK_COLOR_SELECTION_DIALOG(rec->dialog);
}
GtkColorSelection *colorsel_of(const WkColorButton *rec) {
    return GTK_COLOR_SELECTION(dialog_of(rec)->colorsel);
}
// What the user picking a colour in the dialog amounts to.
void pick(const WkColorButton *rec, Color4 c) {
    gtk_color_selection_set_color(colorsel_of(rec), c.data());
}
Color4 dialog_color(const WkColorButton *rec) {
    Color4 c{};
    gtk_color_selection_get_color(colorsel_of(rec), c.data());
    return c;
}
void click(const WkColorButton *rec) {
    gtk_button_clicked(GTK_BUTTON(gtk_widget_get_parent(rec->swatch)));
}

// Every pixel of the swatch, or {-1,-1,-1} when they are not all the same.
std::array<int, 3> swatch_rgb(const WkColorButton *rec) {
    GtkPreview *p = GTK_PREVIEW(rec->swatch);
    EXPECT_EQ(p->buffer_width, 30);
    EXPECT_EQ(p->buffer_height, 30);
    EXPECT_EQ(p->bpp, 3);
    const guchar *first = p->buffer;
    for (int y = 0; y < 30; y++)
        for (int x = 0; x < 30; x++)
            for (int k = 0; k < 3; k++)
                if (p->buffer[y * p->rowstride + x * 3 + k] != first[k])
                    return {-1, -1, -1};
    return {first[0], first[1], first[2]};
}

testing::Environment *const toolkit_environment =
    testing::AddGlobalTestEnvironment(new gtk_support::ToolkitEnvironment);

// The window is shown, as a dialog holding the buttons would be.
class ColorButton : public gtk_support::KitWidgetTest {
  protected:
    void SetUp() override {
        KitWidgetTest::SetUp();
        gtk_widget_show_all(window);
    }
    void TearDown() override {
        for (WkColorButton *rec : made)
            if (rec->dialog)
                gtk_widget_destroy(rec->dialog);
        KitWidgetTest::TearDown();
        flush_events();
    }
    WkColorButton *button(Color4 &c, int opacity) {
        WkColorButton *rec = wk_color_button_new(box, "Pick", c.data(), opacity);
        made.push_back(rec);
        return rec;
    }

    std::vector<WkColorButton *> made;
};

TEST_F(ColorButton, SwatchBytes) {
    struct Case {
        double component;
        int byte;
    } cases[] = {{1.0, 255}, {0.999, 255}, {0.5, 127}, {0.25, 63}, {0.0, 0}};
    for (const Case &c : cases) {
        Color4 color{c.component, 1.0 - c.component, 0.0, SENTINEL};
        WkColorButton *rec = button(color, 0);
        int other = static_cast<int>((1.0 - c.component) * 255.999);
        EXPECT_EQ(swatch_rgb(rec), (std::array<int, 3>{c.byte, other, 0})) << c.component;
    }
    Color4 orange{1.0, 0.5, 0.0, SENTINEL};
    EXPECT_EQ(swatch_rgb(button(orange, 0)), (std::array<int, 3>{255, 127, 0}));
    EXPECT_EQ(notifications, 0);
}

TEST_F(ColorButton, ClickOpensDialogWithTheArraysColour) {
    Color4 c{0.1, 0.3, 0.7, SENTINEL};
    WkColorButton *rec = button(c, 0);
    EXPECT_EQ(rec->dialog, nullptr);
    click(rec);
    ASSERT_NE(rec->dialog, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(rec->dialog)), "Pick");
    EXPECT_TRUE(gtk_widget_get_visible(rec->dialog));
    EXPECT_FALSE(gtk_color_selection_get_has_opacity_control(colorsel_of(rec)));
    Color4 shown = dialog_color(rec);
    EXPECT_EQ((Color4{shown[0], shown[1], shown[2], SENTINEL}), c);
    // The Help button is gone: OK and Cancel remain.
    GList *buttons =
        gtk_container_get_children(GTK_CONTAINER(GTK_DIALOG(rec->dialog)->action_area));
    EXPECT_EQ(g_list_length(buttons), 2u);
    g_list_free(buttons);
    // Setting the dialog's colour is the kit's own doing, not a change: nothing is notified.
    EXPECT_EQ(notifications, 0);
    EXPECT_EQ(c, (Color4{0.1, 0.3, 0.7, SENTINEL}));
}

TEST_F(ColorButton, ChangesAreCopiedLiveAndOkKeepsThem) {
    Color4 c{0.0, 0.0, 0.0, SENTINEL};
    WkColorButton *rec = button(c, 0);
    click(rec);
    pick(rec, {1.0, 0.5, 0.0, 0.9});
    EXPECT_EQ(c, (Color4{1.0, 0.5, 0.0, SENTINEL})); // opacity off: element 3 untouched
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(swatch_rgb(rec), (std::array<int, 3>{0, 0, 0})); // not repainted on a change

    gtk_button_clicked(GTK_BUTTON(dialog_of(rec)->ok_button));
    EXPECT_EQ(rec->dialog, nullptr);
    EXPECT_EQ(c, (Color4{1.0, 0.5, 0.0, SENTINEL}));
    EXPECT_EQ(swatch_rgb(rec), (std::array<int, 3>{255, 127, 0}));
    EXPECT_EQ(notifications, 2);
}

TEST_F(ColorButton, CancelRestoresTheColourOfTheFirstOpening) {
    Color4 c{0.2, 0.4, 0.6, SENTINEL};
    WkColorButton *rec = button(c, 0);
    click(rec);
    GtkWidget *first = rec->dialog;
    pick(rec, {0.9, 0.9, 0.9, 1.0});
    pick(rec, {0.5, 0.1, 0.3, 1.0});
    c[0] = 0.75; // the caller may change the array meanwhile too

    click(rec); // while open: same dialog, no new save, the dialog's colour reset to the array
    EXPECT_EQ(rec->dialog, first);
    Color4 shown = dialog_color(rec);
    EXPECT_EQ((Color4{shown[0], shown[1], shown[2], SENTINEL}), (Color4{0.75, 0.1, 0.3, SENTINEL}));

    pick(rec, {0.0, 1.0, 0.0, 1.0});
    gtk_button_clicked(GTK_BUTTON(dialog_of(rec)->cancel_button));
    EXPECT_EQ(rec->dialog, nullptr);
    EXPECT_EQ(c, (Color4{0.2, 0.4, 0.6, SENTINEL}));
    EXPECT_EQ(swatch_rgb(rec), (std::array<int, 3>{51, 102, 153})); // still the built colour
    EXPECT_EQ(notifications, 4);                                    // three changes and the Cancel
}

TEST_F(ColorButton, OpacityIsTheFourthComponentOnlyWhenOn) {
    Color4 c{0.2, 0.4, 0.6, 0.8};
    WkColorButton *rec = button(c, 1);
    click(rec);
    EXPECT_TRUE(gtk_color_selection_get_has_opacity_control(colorsel_of(rec)));
    EXPECT_EQ(dialog_color(rec), c);
    pick(rec, {0.1, 0.1, 0.1, 0.3});
    EXPECT_EQ(c, (Color4{0.1, 0.1, 0.1, 0.3}));
    gtk_button_clicked(GTK_BUTTON(dialog_of(rec)->cancel_button));
    EXPECT_EQ(c, (Color4{0.2, 0.4, 0.6, 0.8}));

    click(rec);
    pick(rec, {0.1, 0.2, 0.3, 0.4});
    gtk_button_clicked(GTK_BUTTON(dialog_of(rec)->ok_button));
    EXPECT_EQ(c, (Color4{0.1, 0.2, 0.3, 0.4}));

    // Off: whatever the dialog reports as its fourth value (GTK 2 says 65535) stays out.
    Color4 d{0.2, 0.4, 0.6, SENTINEL};
    WkColorButton *plain = button(d, 0);
    click(plain);
    pick(plain, {0.3, 0.3, 0.3, 0.5});
    gtk_button_clicked(GTK_BUTTON(dialog_of(plain)->ok_button));
    click(plain);
    pick(plain, {0.9, 0.9, 0.9, 0.5});
    gtk_button_clicked(GTK_BUTTON(dialog_of(plain)->cancel_button));
    EXPECT_EQ(d, (Color4{0.3, 0.3, 0.3, SENTINEL}));
}

// Closing the dialog from its window frame or with Escape is a Cancel too: the array goes back to
// the colour saved at this opening, which the swatch still shows.
TEST_F(ColorButton, WindowFrameCloseAndEscapeRestoreLikeCancel) {
    struct Case {
        const char *way;
        void (*close)(GtkWidget *dialog);
    } cases[] = {
        {"window frame", gtk_support::close_from_frame},
        {"Escape", [](GtkWidget *dialog) { gtk_support::press_key(dialog, GDK_KEY_Escape); }},
    };
    Color4 colors[std::size(cases)]; // each outlives its button
    for (size_t k = 0; k < std::size(cases); k++) {
        const Case &way = cases[k];
        Color4 &c = colors[k];
        c = {0.0, 0.0, 0.0, SENTINEL};
        WkColorButton *rec = button(c, 0);
        click(rec);
        pick(rec, {0.5, 0.5, 0.5, 1.0});
        gtk_button_clicked(GTK_BUTTON(dialog_of(rec)->ok_button));
        click(rec); // saves the grey
        pick(rec, {1.0, 0.0, 0.0, 1.0});
        pick(rec, {0.0, 0.0, 1.0, 1.0});
        notifications = 0;

        way.close(rec->dialog);
        flush_events();

        EXPECT_EQ(rec->dialog, nullptr) << way.way;
        EXPECT_EQ(c, (Color4{0.5, 0.5, 0.5, SENTINEL})) << way.way;
        EXPECT_EQ(swatch_rgb(rec), (std::array<int, 3>{127, 127, 127})) << way.way;
        EXPECT_EQ(notifications, 1) << way.way; // the preview follows back, as after Cancel

        click(rec); // a fresh dialog, on the restored colour
        ASSERT_NE(rec->dialog, nullptr) << way.way;
        Color4 shown = dialog_color(rec);
        EXPECT_EQ((Color4{shown[0], shown[1], shown[2], SENTINEL}), c) << way.way;
    }

    // With opacity on, the fourth component comes back too.
    Color4 c{0.2, 0.4, 0.6, 0.8};
    WkColorButton *rec = button(c, 1);
    click(rec);
    pick(rec, {0.9, 0.9, 0.9, 0.1});
    gtk_support::close_from_frame(rec->dialog);
    flush_events();
    EXPECT_EQ(c, (Color4{0.2, 0.4, 0.6, 0.8}));
}

// The swatch's "destroy" clears the record's swatch pointer, so a dialog outliving its button
// keeps working but paints nothing.
TEST_F(ColorButton, DialogOutlivingItsButtonPaintsNoDestroyedSwatch) {
    Color4 c{0.0, 0.0, 0.0, SENTINEL};
    WkColorButton *rec = button(c, 0);
    click(rec);
    gtk_widget_destroy(window);
    window = nullptr;
    flush_events();
    EXPECT_EQ(rec->swatch, nullptr);
    ASSERT_NE(rec->dialog, nullptr);

    pick(rec, {0.25, 0.5, 0.75, 1.0});
    gtk_button_clicked(GTK_BUTTON(dialog_of(rec)->ok_button));
    EXPECT_EQ(rec->dialog, nullptr);
    EXPECT_EQ(c, (Color4{0.25, 0.5, 0.75, SENTINEL}));
    EXPECT_EQ(notifications, 2);
    wk_color_swatch_paint(nullptr, c.data()); // and painting null is harmless
}

TEST_F(ColorButton, TwoButtonsKeepTheirOwnDialogs) {
    Color4 a{0.1, 0.1, 0.1, SENTINEL}, b{0.9, 0.9, 0.9, SENTINEL};
    WkColorButton *ra = button(a, 0), *rb = button(b, 0);
    click(ra);
    click(rb);
    ASSERT_NE(ra->dialog, nullptr);
    ASSERT_NE(rb->dialog, nullptr);
    EXPECT_NE(ra->dialog, rb->dialog);
    pick(ra, {0.5, 0.5, 0.5, 1.0});
    EXPECT_EQ(b, (Color4{0.9, 0.9, 0.9, SENTINEL}));
    gtk_button_clicked(GTK_BUTTON(dialog_of(rb)->cancel_button));
    EXPECT_NE(ra->dialog, nullptr);
    EXPECT_EQ(a, (Color4{0.5, 0.5, 0.5, SENTINEL}));
}

TEST_F(ColorButton, NoPreviewFlagOrNoHookCallsNothing) {
    Color4 c{0.0, 0.0, 0.0, SENTINEL};
    WkColorButton *rec = button(c, 0);
    wk_do_preview = 0;
    click(rec);
    pick(rec, {1.0, 1.0, 1.0, 1.0});
    gtk_button_clicked(GTK_BUTTON(dialog_of(rec)->ok_button));
    wk_do_preview = 1;
    wk_preview_hook = nullptr;
    click(rec);
    pick(rec, {0.5, 0.5, 0.5, 1.0});
    gtk_button_clicked(GTK_BUTTON(dialog_of(rec)->cancel_button));
    EXPECT_EQ(c, (Color4{1.0, 1.0, 1.0, SENTINEL}));
    EXPECT_EQ(swatch_rgb(rec), (std::array<int, 3>{255, 255, 255}));
    EXPECT_EQ(notifications, 0);
}

} // namespace
