// Numeric rows, built in a plain window and driven with the toolkit's own calls.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "tests/gtk_support.h"
#include "widgetkit/wk.h"

namespace {

using gtk_support::last_notification_arg;
using gtk_support::notifications;

// A spy on an entry's "changed"; connected with the bound variable's address as user data it is
// blocked exactly when the kit blocks the row's own handler.
int spy_runs;
void spy(GtkWidget *, gpointer) {
    spy_runs++;
}

std::string format(const char *fmt, double x) {
    char buf[400];
    std::snprintf(buf, sizeof buf, fmt, x);
    return buf;
}

// The widgets of one scale row: the hbox right of the label holds the scale, then the entry.
struct ScaleRow {
    GtkWidget *scale = nullptr;
    GtkWidget *entry = nullptr;
    GtkAdjustment *adj = nullptr;
    const char *text() const { return gtk_entry_get_text(GTK_ENTRY(entry)); }
};

GList *children(GtkWidget *container) {
    return gtk_container_get_children(GTK_CONTAINER(container));
}

// The entry inside an entry row's box: hbox directly, or frame > hbox.
GtkWidget *entry_of_row(GtkWidget *child) {
    GtkWidget *hbox = GTK_IS_FRAME(child) ? gtk_bin_get_child(GTK_BIN(child)) : child;
    GList *l = children(hbox);
    GtkWidget *entry = GTK_WIDGET(g_list_nth_data(l, 1));
    g_list_free(l);
    return entry;
}

testing::Environment *const toolkit_environment =
    testing::AddGlobalTestEnvironment(new gtk_support::ToolkitEnvironment);

class NumericRows : public gtk_support::KitWidgetTest {
  protected:
    void SetUp() override {
        KitWidgetTest::SetUp();
        table = gtk_table_new(4, 2, FALSE);
        gtk_box_pack_start(GTK_BOX(box), table, FALSE, FALSE, 0);
        spy_runs = 0;
    }

    // Finds the row whose label sits at row `top` (one row per call here).
    ScaleRow scale_row(int top) {
        ScaleRow r;
        GList *l = children(table);
        for (GList *p = l; p; p = p->next) {
            GtkWidget *w = GTK_WIDGET(p->data);
            guint t = 0, left = 0;
            gtk_container_child_get(GTK_CONTAINER(table), w, "top-attach", &t, "left-attach", &left,
                                    NULL);
            if (GTK_IS_HBOX(w) && t == static_cast<guint>(top) && left == 1) {
                GList *h = children(w);
                r.scale = GTK_WIDGET(g_list_nth_data(h, 0));
                r.entry = GTK_WIDGET(g_list_nth_data(h, 1));
                g_list_free(h);
            }
        }
        g_list_free(l);
        r.adj = gtk_range_get_adjustment(GTK_RANGE(r.scale));
        return r;
    }
    ScaleRow float_row(gdouble *bound, gfloat lower = 0, gfloat upper = 10, int top = 0) {
        wk_float_scale_row_new(table, "Float", lower, upper, 0.01f, 0.1f, 0, 0, 1, top, top + 1,
                               bound);
        return scale_row(top);
    }
    ScaleRow int_row(gint *bound, gint lower = -100, gint upper = 100, int top = 1) {
        wk_int_scale_row_new(table, "Int", lower, upper, 1, 10, 0, 0, 1, top, top + 1, bound);
        return scale_row(top);
    }
    GtkWidget *last_box_child() {
        GList *l = children(box);
        GtkWidget *w = GTK_WIDGET(g_list_last(l)->data);
        g_list_free(l);
        return w;
    }
    void type(GtkWidget *entry, const char *text) { gtk_entry_set_text(GTK_ENTRY(entry), text); }
    // Gives the entry the focus and deletes its text with End and Backspace, as a user may do.
    // Not by selecting it all: other programs on the display can take the selection away.
    void focus_and_empty(GtkWidget *entry) {
        gtk_widget_grab_focus(entry);
        ASSERT_TRUE(gtk_widget_has_focus(entry));
        gtk_support::press_key(entry, GDK_KEY_End);
        for (size_t n = strlen(gtk_entry_get_text(GTK_ENTRY(entry))); n > 0; n--)
            gtk_support::press_key(entry, GDK_KEY_BackSpace);
        ASSERT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "");
    }

    // A float row in the active window, with keys typed in place of its text and the entry not
    // yet left.
    ScaleRow typed_float_row(gdouble *bound, const char *keys) {
        ScaleRow f = float_row(bound);
        gtk_widget_show_all(window);
        gtk_support::activate_window(window);
        focus_and_empty(f.entry);
        gtk_support::type_keys(f.entry, keys);
        return f;
    }

    GtkWidget *table = nullptr;
};

TEST_F(NumericRows, InitialTextsAndSliderPositions) {
    gdouble d = 2.5, tenth = 0.1;
    gint i = 42;
    ScaleRow f = float_row(&d, 0, 10, 0);
    ScaleRow n = int_row(&i, -100, 100, 1);
    ScaleRow t = float_row(&tenth, 0, 10, 2);
    wk_float_entry_row_new(box, nullptr, "F", &d);
    GtkWidget *fe = entry_of_row(last_box_child());
    wk_int_entry_row_new(box, nullptr, "I", &i);
    GtkWidget *ie = entry_of_row(last_box_child());

    EXPECT_STREQ(f.text(), "2.500");
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(fe)), "2.500");
    EXPECT_STREQ(n.text(), "42");
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(ie)), "42");
    EXPECT_EQ(f.adj->value, 2.5);
    EXPECT_EQ(n.adj->value, 42.0);
    EXPECT_EQ(t.adj->value, static_cast<double>(0.1f)); // the bound rounded to single precision
    EXPECT_EQ(tenth, 0.1);                              // building reads, never writes
    // The two partners find each other through their object user data.
    EXPECT_EQ(gtk_object_get_user_data(GTK_OBJECT(f.entry)), f.adj);
    EXPECT_EQ(gtk_object_get_user_data(GTK_OBJECT(f.adj)), f.entry);
    EXPECT_FALSE(gtk_scale_get_draw_value(GTK_SCALE(f.scale)));
    EXPECT_EQ(gtk_scale_get_digits(GTK_SCALE(f.scale)), 2);
    EXPECT_EQ(notifications, 0);
}

TEST_F(NumericRows, FloatSliderMoveSetsBoundAndTwoDecimalTextWithoutEntryHandler) {
    gdouble d = 2.5;
    ScaleRow f = float_row(&d);
    int other_runs = 0;
    gtk_signal_connect(GTK_OBJECT(f.entry), "changed", GTK_SIGNAL_FUNC(spy), &d);
    gtk_signal_connect(GTK_OBJECT(f.entry), "changed",
                       GTK_SIGNAL_FUNC(+[](GtkWidget *, gpointer n) { ++*static_cast<int *>(n); }),
                       &other_runs);

    gtk_adjustment_set_value(f.adj, 0.25);

    EXPECT_EQ(d, 0.25);
    EXPECT_STREQ(f.text(), "0.25");
    EXPECT_EQ(spy_runs, 0);   // handlers keyed by the bound address were blocked...
    EXPECT_EQ(other_runs, 1); // ...while the text did change
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(last_notification_arg, 0);
}

TEST_F(NumericRows, IntSliderTruncatesTowardZero) {
    gint i = 3;
    ScaleRow n = int_row(&i);
    gtk_adjustment_set_value(n.adj, 3.0);
    gtk_adjustment_set_value(n.adj, 3.47);
    EXPECT_EQ(i, 3);
    EXPECT_STREQ(n.text(), "3");
    EXPECT_EQ(notifications, 0);

    gtk_adjustment_set_value(n.adj, 4.02);
    EXPECT_EQ(i, 4);
    EXPECT_STREQ(n.text(), "4");
    EXPECT_EQ(notifications, 1); // the entry's echo stops at its change test

    for (double pos : {-0.99, -0.5, 0.0, 0.5, 0.99}) {
        i = 7;
        gtk_adjustment_set_value(n.adj, pos);
        EXPECT_EQ(i, 0) << pos;
    }
}

TEST_F(NumericRows, StrtolBaseZeroParsing) {
    struct Case {
        const char *text;
        gint expected;
    } cases[] = {{"0x1F", 31},
                 {"017", 15},
                 {"9abc", 9},
                 {"", 0},
                 {"  -12", -12},
                 {"0X10", 16},
                 {"99999999999", INT_MAX},
                 {"-99999999999", INT_MIN}};
    gint i = 5;
    wk_int_entry_row_new(box, nullptr, "I", &i);
    GtkWidget *entry = entry_of_row(last_box_child());
    for (const Case &c : cases) {
        i = 5;
        notifications = 0;
        type(entry, c.text);
        EXPECT_EQ(i, c.expected) << '"' << c.text << '"';
        EXPECT_EQ(notifications, 1) << '"' << c.text << '"';
    }

    // The scale row reads the same way and moves its slider.
    gint s = 5;
    ScaleRow n = int_row(&s, 0, 100);
    type(n.entry, "0x1F");
    EXPECT_EQ(s, 31);
    EXPECT_EQ(n.adj->value, 31.0);
    type(n.entry, "017");
    EXPECT_EQ(s, 15);
    EXPECT_EQ(n.adj->value, 15.0);
}

TEST_F(NumericRows, RangeEndsTakenJustOutsideIgnoredButNotified) {
    struct Case {
        const char *text;
        double expected_bound; // the bound afterwards
        bool taken;
    };
    gdouble d = 0.5;
    ScaleRow f = float_row(&d, 0, 1, 0);
    for (const Case &c : {Case{"1", 1.0, true}, Case{"0", 0.0, true}, Case{"1.0001", 0.0, false},
                          Case{"-0.0001", 0.0, false}}) {
        notifications = 0;
        double adj_before = f.adj->value;
        type(f.entry, c.text);
        EXPECT_EQ(d, c.expected_bound) << c.text;
        EXPECT_EQ(f.adj->value, c.taken ? c.expected_bound : adj_before) << c.text;
        EXPECT_STREQ(f.text(), c.text); // the typed text stays either way
        EXPECT_EQ(notifications, 1) << c.text;
    }

    gint i = 0;
    ScaleRow n = int_row(&i, -10, 10);
    for (const Case &c : {Case{"10", 10, true}, Case{"-10", -10, true}, Case{"11", -10, false},
                          Case{"-11", -10, false}}) {
        notifications = 0;
        double adj_before = n.adj->value;
        type(n.entry, c.text);
        EXPECT_EQ(i, c.expected_bound) << c.text;
        EXPECT_EQ(n.adj->value, c.taken ? c.expected_bound : adj_before) << c.text;
        EXPECT_EQ(notifications, 1) << c.text;
    }
}

TEST_F(NumericRows, EqualTextDoesNothing) {
    gdouble d = 2.5, e = 2.5;
    ScaleRow f = float_row(&d);
    wk_float_entry_row_new(box, nullptr, "F", &e);
    GtkWidget *fe = entry_of_row(last_box_child());
    type(f.entry, "2.50");
    type(fe, "2.50");
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(e, 2.5);
    EXPECT_EQ(f.adj->value, 2.5);
    EXPECT_STREQ(f.text(), "2.50");
    EXPECT_EQ(notifications, 0);
}

TEST_F(NumericRows, SinglePrecisionValueKeepsTextOthersAreRewritten) {
    gdouble d = 2.5;
    ScaleRow f = float_row(&d);

    type(f.entry, "0.5");
    EXPECT_EQ(d, 0.5);
    EXPECT_EQ(f.adj->value, 0.5);
    EXPECT_STREQ(f.text(), "0.5");
    EXPECT_EQ(notifications, 1);

    notifications = 0;
    type(f.entry, "0.1");
    EXPECT_EQ(d, static_cast<double>(0.1f));
    EXPECT_EQ(f.adj->value, static_cast<double>(0.1f));
    EXPECT_STREQ(f.text(), "0.10");
    EXPECT_EQ(notifications, 2); // the scale handler's, then the entry handler's
}

TEST_F(NumericRows, IntBoundsBeyond2To24AreRoundedToSinglePrecision) {
    gint i = 16777217; // 2^24 + 1
    wk_int_scale_row_new(table, "Big", -16777217, INT_MAX, 1, 16777219, 0, 0, 1, 0, 1, &i);
    ScaleRow n = scale_row(0);
    EXPECT_EQ(n.adj->lower, -16777216.0);
    EXPECT_EQ(n.adj->upper, 2147483648.0);
    EXPECT_EQ(n.adj->page_increment, 16777220.0);
    EXPECT_EQ(n.adj->value, 16777216.0);
    EXPECT_STREQ(n.text(), "16777217");

    // A slider at the top (2^31 as a float) gives the largest int, not undefined behaviour.
    gtk_adjustment_set_value(n.adj, n.adj->upper);
    EXPECT_EQ(i, INT_MAX);
    EXPECT_STREQ(n.text(), "2147483647");
}

TEST_F(NumericRows, EntryRowFramePacking) {
    gint i = 1;
    struct Case {
        const char *title;
        bool framed;
    };
    for (const Case &c : {Case{nullptr, false}, Case{"", true}, Case{"Size", true}}) {
        wk_int_entry_row_new(box, c.title, "I", &i);
        GtkWidget *child = last_box_child();
        gboolean expand = 0, fill = 0;
        guint padding = 9;
        GtkPackType pack;
        gtk_box_query_child_packing(GTK_BOX(box), child, &expand, &fill, &padding, &pack);
        EXPECT_EQ(GTK_IS_FRAME(child), c.framed) << (c.title ? c.title : "null");
        EXPECT_EQ(expand, !c.framed);
        EXPECT_TRUE(fill);
        EXPECT_EQ(padding, 0u);
        if (c.framed) {
            EXPECT_STREQ(gtk_frame_get_label(GTK_FRAME(child)), c.title);
            EXPECT_EQ(gtk_frame_get_shadow_type(GTK_FRAME(child)), GTK_SHADOW_ETCHED_IN);
            EXPECT_TRUE(GTK_IS_HBOX(gtk_bin_get_child(GTK_BIN(child))));
        }
        EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry_of_row(child))), "1");
    }
}

TEST_F(NumericRows, EntryRowsStoreAnyNumber) {
    gdouble d = 0;
    gint i = 0;
    wk_float_entry_row_new(box, nullptr, "F", &d);
    GtkWidget *fe = entry_of_row(last_box_child());
    wk_int_entry_row_new(box, nullptr, "I", &i);
    GtkWidget *ie = entry_of_row(last_box_child());
    type(fe, "-1e30");
    type(ie, "-2000000000");
    EXPECT_EQ(d, -1e30); // no adjustment in an entry row: no single-precision rounding
    EXPECT_EQ(i, -2000000000);
    type(fe, "abc"); // no number: 0
    EXPECT_EQ(d, 0.0);
    EXPECT_EQ(notifications, 3);
}

TEST_F(NumericRows, HugeValuesGetTheirWholeText) {
    gdouble huge = 1e300;
    wk_float_entry_row_new(box, nullptr, "F", &huge);
    GtkWidget *fe = entry_of_row(last_box_child());
    EXPECT_EQ(gtk_entry_get_text(GTK_ENTRY(fe)), format("%0.3f", 1e300));
    EXPECT_GT(std::string(gtk_entry_get_text(GTK_ENTRY(fe))).size(), 300u);

    gdouble big = 1e300;
    ScaleRow s = float_row(&big, 0, FLT_MAX, 0);
    EXPECT_EQ(std::string(s.text()), format("%0.3f", 1e300));
    EXPECT_EQ(s.adj->value, static_cast<double>(FLT_MAX)); // the largest float, not infinity

    // The slider at FLT_MAX: "%0.2f" gives 42 characters, more than a 40-byte buffer holds.
    gtk_adjustment_set_value(s.adj, 0);
    EXPECT_EQ(big, 0.0);
    gtk_adjustment_set_value(s.adj, FLT_MAX);
    EXPECT_EQ(big, static_cast<double>(FLT_MAX));
    EXPECT_EQ(std::string(s.text()), format("%0.2f", FLT_MAX));
    EXPECT_GT(std::string(s.text()).size(), 39u);
}

TEST_F(NumericRows, NoPreviewFlagOrNoHookCallsNothing) {
    gdouble d = 2.5;
    gint i = 3;
    ScaleRow f = float_row(&d);
    ScaleRow n = int_row(&i);
    wk_do_preview = 0;
    gtk_adjustment_set_value(f.adj, 0.25);
    type(n.entry, "9");
    wk_do_preview = 1;
    wk_preview_hook = nullptr;
    type(f.entry, "0.1");
    gtk_adjustment_set_value(n.adj, 12);
    EXPECT_EQ(d, static_cast<double>(0.1f));
    EXPECT_STREQ(f.text(), "0.10");
    EXPECT_EQ(i, 12);
    EXPECT_STREQ(n.text(), "12");
    EXPECT_EQ(notifications, 0);
}

// Typing into an entry that has the focus, key by key with real key events, as a user does;
// moving the focus on ends the editing.
TEST_F(NumericRows, TypingKeyByKeyEndsWithTheNumberTyped) {
    struct Case {
        const char *keys; // '\b' is Backspace
        const char *typed_text;
        double bound;
        const char *left_text; // once the focus has moved on
    } cases[] = {
        {".75", ".75", 0.75, ".75"},
        {"0.5", "0.5", 0.5, "0.5"},
        {"0.1", "0.1", 0.1f, "0.10"}, // not a single-precision value: rewritten once left
        {"1.234", "1.234", 1.234f, "1.23"},
        {"0.1\b5", "0.5", 0.5, "0.5"},
        {"0.12\b\b", "0.", 0.0, "0."},
        {"7.25\b\b\b\b", "", 0.0, ""},
        {"12", "12", 1.0, "12"}, // 12 lies outside 0..10: the 1 stays taken, the text stays
    };
    gdouble bounds[std::size(cases)];
    gtk_widget_show_all(window);
    gtk_support::activate_window(window);
    for (size_t k = 0; k < std::size(cases); k++) {
        const Case &c = cases[k];
        bounds[k] = 2.5;
        ScaleRow f = float_row(&bounds[k], 0, 10, static_cast<int>(k));
        gtk_widget_show_all(window);
        focus_and_empty(f.entry);
        gtk_support::type_keys(f.entry, c.keys);
        EXPECT_STREQ(f.text(), c.typed_text) << c.keys;
        EXPECT_EQ(bounds[k], c.bound) << c.keys;
        EXPECT_EQ(f.adj->value, static_cast<double>(static_cast<float>(c.bound))) << c.keys;

        int before = notifications;
        gtk_widget_grab_focus(f.scale);
        EXPECT_STREQ(f.text(), c.left_text) << c.keys;
        EXPECT_EQ(bounds[k], c.bound) << c.keys;
        EXPECT_EQ(notifications, before) << c.keys; // showing the value is no change of it
    }
}

TEST_F(NumericRows, TypingKeyByKeyIntoAnIntRow) {
    struct Case {
        gint lower, upper;
        const char *keys;
        const char *typed_text;
        gint bound;
        const char *left_text;
    } cases[] = {
        {-100, 100, "-42", "-42", -42, "-42"},
        {-100, 100, "0x1F", "0x1F", 31, "0x1F"},
        {-100, 100, "25\b", "2", 2, "2"},
        // Beyond 2^24 the adjustment holds the nearest float (a multiple of 16 here), which the
        // text shows once left; meanwhile every digit lands where it was typed.
        {0, INT_MAX, "167772171", "167772171", 167772176, "167772176"},
    };
    gint bounds[std::size(cases)];
    gtk_widget_show_all(window);
    gtk_support::activate_window(window);
    for (size_t k = 0; k < std::size(cases); k++) {
        const Case &c = cases[k];
        bounds[k] = 3;
        ScaleRow n = int_row(&bounds[k], c.lower, c.upper, static_cast<int>(k));
        gtk_widget_show_all(window);
        focus_and_empty(n.entry);
        gtk_support::type_keys(n.entry, c.keys);
        EXPECT_STREQ(n.text(), c.typed_text) << c.keys;
        EXPECT_EQ(bounds[k], c.bound) << c.keys;
        gtk_widget_grab_focus(n.scale);
        EXPECT_STREQ(n.text(), c.left_text) << c.keys;
        EXPECT_EQ(bounds[k], c.bound) << c.keys;
    }
}

// The slider's own moves show at once even while the entry has the focus, and they supersede a
// rewrite that was waiting for the entry to be left.
TEST_F(NumericRows, SliderMoveWhileTheEntryHasTheFocusShowsAtOnce) {
    gdouble d = 2.5;
    ScaleRow f = typed_float_row(&d, "0.1");
    EXPECT_STREQ(f.text(), "0.1");

    gtk_adjustment_set_value(f.adj, 0.25);
    EXPECT_EQ(d, 0.25);
    EXPECT_STREQ(f.text(), "0.25");
    gtk_widget_grab_focus(f.scale);
    EXPECT_STREQ(f.text(), "0.25");
}

// Closing the dialog while a rewrite waits for the entry to be left: the row's widgets go
// without a toolkit warning, and the bound keeps the value taken.
TEST_F(NumericRows, DestroyedWhileTypingKeepsTheBound) {
    gdouble d = 2.5;
    typed_float_row(&d, "0.1");
    gtk_widget_destroy(window);
    window = nullptr;
    gtk_support::flush_events();
    EXPECT_EQ(d, static_cast<double>(0.1f));
}

TEST_F(NumericRows, EntriesRequestTheirWidth) {
    gdouble d = 1;
    ScaleRow f = float_row(&d);
    gtk_widget_show_all(window);
    GtkRequisition req;
    gtk_widget_size_request(f.entry, &req);
    EXPECT_EQ(req.width, 75);
    EXPECT_GT(req.height, 0); // a height argument of 0 leaves the natural height
    gtk_widget_size_request(f.scale, &req);
    EXPECT_EQ(req.width, 140);
}

} // namespace
