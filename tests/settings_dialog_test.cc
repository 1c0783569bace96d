// The settings dialogs of plug_in_vesk and plug_in_vesk_strict, driven from inside their own
// main loops. Needs a display (scripts/test.sh provides Xvfb). Without a host the pass refuses
// the empty drawable, so a dialog returns -1 after "OK" too; what is tested is what the record
// holds afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "plugin-strict/vesk_strict.h"
#include "plugin/vesk.h"
#include "tests/gtk_support.h"
#include "widgetkit/wk.h"

namespace {

using namespace gtk_support;

// Googletest calls SetUp once, before the first test runs, so what it arranges holds for every
// test in the binary.
class ToolkitEnvironment : public testing::Environment {
  public:
    void SetUp() override { fail_on_toolkit_warnings(); }
};
// Registration happens during static initialisation, before main starts the tests. Googletest owns
// and deletes the environment afterwards, so nothing here may delete it; the pointer exists to
// give the call a place to run.
testing::Environment *const toolkit_environment =
    testing::AddGlobalTestEnvironment(new ToolkitEnvironment);

// The labelled buttons under a widget, by label.
void collect_buttons(GtkWidget *w, std::map<std::string, GtkWidget *> &out) {
    // Check boxes and radio buttons are GtkButtons as well, so they are collected too. The label
    // is the key: of two buttons with the same label, the one visited last stays in the map.
    if (GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) != nullptr)
        out[gtk_button_get_label(GTK_BUTTON(w))] = w;
    if (GTK_IS_CONTAINER(w))
        for (GtkWidget *child : children(w))
            collect_buttons(child, out);
}

// Gives an empty string for a widget that is no frame or a frame without a label, so a wrong
// widget fails the comparison instead of putting a null pointer into a std::string.
std::string frame_label(GtkWidget *w) {
    return GTK_IS_FRAME(w) && gtk_frame_get_label(GTK_FRAME(w)) ? gtk_frame_get_label(GTK_FRAME(w))
                                                                : "";
}

// The entries under a widget, in the order of the rows.
void collect_entries(GtkWidget *w, std::vector<GtkWidget *> &out) {
    if (GTK_IS_ENTRY(w))
        out.push_back(w);
    if (GTK_IS_CONTAINER(w))
        for (GtkWidget *child : children(w))
            collect_entries(child, out);
}

GtkWidget *find_dialog(const std::string &wanted) {
    GtkWidget *found = nullptr;
    GList *windows = gtk_window_list_toplevels();
    for (GList *l = windows; l != nullptr; l = l->next) {
        const char *title = gtk_window_get_title(GTK_WINDOW(l->data));
        if (title != nullptr && title == wanted && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
            found = GTK_WIDGET(l->data);
    }
    g_list_free(windows);
    return found;
}

// What the test does with the open dialog; it must end the dialog.
using Act = std::function<void(GtkWidget *dialog, std::map<std::string, GtkWidget *> &buttons)>;

// Runs `open`, which shows the dialog titled `title`; once the dialog is on screen `act` is
// called from its main loop. A safety timeout destroys the dialog so that a test never hangs.
int run_dialog(const std::string &title, const std::function<int()> &open, Act act) {
    struct Run {
        std::string title;
        Act act;
        bool acted = false;
    } run{title, std::move(act)};
    guint driver = g_timeout_add(
        20,
        [](gpointer p) -> gboolean {
            Run *r = static_cast<Run *>(p);
            GtkWidget *dialog = find_dialog(r->title);
            if (dialog == nullptr)
                return TRUE;
            std::map<std::string, GtkWidget *> buttons;
            collect_buttons(dialog, buttons);
            r->acted = true;
            r->act(dialog, buttons);
            if (find_dialog(r->title) == dialog) {
                ADD_FAILURE() << "the test left the dialog open";
                gtk_widget_destroy(dialog);
            }
            return FALSE;
        },
        &run);
    guint safety = g_timeout_add_seconds(
        20,
        [](gpointer) -> gboolean {
            ADD_FAILURE() << "the dialog did not end";
            GList *windows = gtk_window_list_toplevels();
            for (GList *l = windows; l != nullptr; l = l->next)
                gtk_widget_destroy(GTK_WIDGET(l->data));
            g_list_free(windows);
            return FALSE;
        },
        nullptr);
    int result = open();
    g_source_remove(safety);
    if (!run.acted)
        g_source_remove(driver);
    EXPECT_TRUE(run.acted);
    return result;
}

int run_settings_dialog(ScanArgs *args, Act act) {
    auto open = [args] { return settings_dialog(args); };
    return run_dialog("Vesk", open, std::move(act));
}

// Emits "clicked" synchronously: the handlers have run by the time this returns.
void click(GtkWidget *button) {
    gtk_button_clicked(GTK_BUTTON(button));
}

// A change of state runs the "toggled" handlers before returning; setting the state a button
// already has emits nothing. Switching a radio button on switches its group's other one off.
void set(GtkWidget *toggle, bool on) {
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(toggle), on);
}

const char *const choice_labels[] = {
    "NTSC", "PAL", "Reduce Luminance", "Reduce Saturation", "Blacken (flag)", "Create New Layer"};

TEST(SettingsDialog, OpensOnTheRecordAndOkKeepsWhatItShows) {
    struct Case {
        ScanArgs args;
        std::vector<std::string> on;
        int action_after;
    };
    // ScanArgs is filled as image, drawable, mode, action, new_layerp. The second case passes mode
    // 1 where the others pass 0, yet all must open on NTSC and end as STANDARD_NTSC. Action 7 has
    // no button: the dialog must fall back to "Reduce Luminance" and leave 0 in the record.
    const Case cases[] = {
        {{11, 12, 0, 0, 1}, {"NTSC", "Reduce Luminance", "Create New Layer"}, 0},
        {{11, 12, 1, 2, 1}, {"NTSC", "Blacken (flag)", "Create New Layer"}, 2},
        {{11, 12, 0, 1, 0}, {"NTSC", "Reduce Saturation"}, 1},
        {{11, 12, 0, 7, 1}, {"NTSC", "Reduce Luminance", "Create New Layer"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.args.mode) + " action " +
                     std::to_string(c.args.action));
        // The dialog writes through the pointer it is given, so each run gets a copy and the case
        // keeps the values to compare with.
        ScanArgs args = c.args;
        int result = run_settings_dialog(&args, [&](GtkWidget *, auto &buttons) {
            for (const char *label : choice_labels) {
                // Checked before buttons[label] is read, because operator[] on a missing label
                // would insert a null widget.
                ASSERT_TRUE(buttons.count(label)) << label;
                bool expected = std::find(c.on.begin(), c.on.end(), label) != c.on.end();
                EXPECT_EQ(is_on(buttons[label]), expected) << label;
            }
            click(buttons["OK"]);
        });
        EXPECT_EQ(result, -1); // the refused pass; the record still holds the choices
        EXPECT_EQ(args.image, 11);
        EXPECT_EQ(args.drawable, 12);
        EXPECT_EQ(args.mode, STANDARD_NTSC);
        EXPECT_EQ(args.action, c.action_after);
        EXPECT_EQ(args.new_layerp, c.args.new_layerp);
    }
}

// The two ways a dialog ends without "OK".
struct Ending {
    const char *ending;
    Act end;
};
const Ending endings[] = {
    {"Cancel", [](GtkWidget *, auto &buttons) { click(buttons["Cancel"]); }},
    {"window closed", [](GtkWidget *dialog, auto &) { close_from_frame(dialog); }},
};

TEST(SettingsDialog, CancelOrCloseKeepsTheChoicesMade) {
    for (const Ending &c : endings) {
        SCOPED_TRACE(c.ending);
        ScanArgs args = {11, 12, 0, 0, 1};
        int result = run_settings_dialog(&args, [&](GtkWidget *dialog, auto &buttons) {
            set(buttons["PAL"], true);
            set(buttons["Blacken (flag)"], true);
            set(buttons["Create New Layer"], false);
            EXPECT_EQ(args.new_layerp, 0) << "the check box writes at once";
            c.end(dialog, buttons);
        });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(args.mode, STANDARD_PAL);
        EXPECT_EQ(args.action, ACTION_BLACKEN);
        EXPECT_EQ(args.new_layerp, 0);
    }
}

// The check box above the "Mode" frame in the left column, the "Action" frame to its right.
TEST(SettingsDialog, Layout) {
    ScanArgs args = {11, 12, 0, 0, 1};
    run_settings_dialog(&args, [](GtkWidget *dialog, auto &buttons) {
        std::vector<GtkWidget *> content = children(GTK_DIALOG(dialog)->vbox);
        ASSERT_FALSE(content.empty());
        // The vbox of a GtkDialog also holds the area with OK and Cancel, so only its first child
        // is taken as the content.
        GtkWidget *hbox = content.front();
        ASSERT_TRUE(GTK_IS_HBOX(hbox));
        EXPECT_EQ(packing_of(GTK_DIALOG(dialog)->vbox, hbox), (Packing{TRUE, TRUE, 0}));
        EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(hbox)), 5);
        EXPECT_EQ(gtk_container_get_border_width(GTK_CONTAINER(hbox)), 5u);

        std::vector<GtkWidget *> columns = children(hbox);
        ASSERT_EQ(columns.size(), 2u);
        GtkWidget *left = columns[0], *action = columns[1];
        ASSERT_TRUE(GTK_IS_VBOX(left));
        EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(left)), 5);
        EXPECT_EQ(packing_of(hbox, left), (Packing{TRUE, TRUE, 0}));
        EXPECT_EQ(frame_label(action), "Action");
        EXPECT_EQ(packing_of(hbox, action), (Packing{TRUE, TRUE, 0}));

        std::vector<GtkWidget *> rows = children(left);
        ASSERT_EQ(rows.size(), 2u);
        GtkWidget *check = rows[0], *mode = rows[1];
        // Comparing pointers shows that this very widget is the labelled check box, not merely
        // that one exists somewhere in the dialog.
        EXPECT_EQ(check, buttons["Create New Layer"]);
        EXPECT_EQ(packing_of(left, check), (Packing{FALSE, TRUE, 0}));
        EXPECT_EQ(frame_label(mode), "Mode");
        EXPECT_EQ(packing_of(left, mode), (Packing{TRUE, TRUE, 0}));

        // Collected from each frame separately, so a button placed in the wrong frame is noticed.
        // The sizes together with the names rule out extra ones.
        std::map<std::string, GtkWidget *> in_mode, in_action;
        collect_buttons(mode, in_mode);
        collect_buttons(action, in_action);
        EXPECT_EQ(in_mode.size(), 2u);
        EXPECT_TRUE(in_mode.count("NTSC") && in_mode.count("PAL"));
        EXPECT_EQ(in_action.size(), 3u);
        EXPECT_TRUE(in_action.count("Reduce Luminance") && in_action.count("Reduce Saturation") &&
                    in_action.count("Blacken (flag)"));

        // Packing alone does not prove positions, so the real allocations are compared too. Edges
        // may touch: a check box at y 5 with height 20 allows a frame at y 25.
        GtkAllocation check_at, mode_at, action_at;
        gtk_widget_get_allocation(check, &check_at);
        gtk_widget_get_allocation(mode, &mode_at);
        gtk_widget_get_allocation(action, &action_at);
        EXPECT_LE(check_at.y + check_at.height, mode_at.y);
        EXPECT_LE(mode_at.x + mode_at.width, action_at.x);
        click(buttons["Cancel"]);
    });
}

int run_strict_dialog(StrictArgs *args, Act act) {
    auto open = [args] { return strict_dialog(args); };
    return run_dialog("Vesk Strict", open, std::move(act));
}

// The labels under a widget, in the order of the rows.
void collect_labels(GtkWidget *w, std::vector<GtkWidget *> &out) {
    if (GTK_IS_LABEL(w))
        out.push_back(w);
    if (GTK_IS_CONTAINER(w))
        for (GtkWidget *child : children(w))
            collect_labels(child, out);
}

GtkAllocation allocation_of(GtkWidget *w) {
    GtkAllocation at;
    gtk_widget_get_allocation(w, &at);
    return at;
}

// The strict dialog's limit rows: the frame after the shared rows, its entries (Composite,
// Chroma) and the line under it that is shown when "OK" refuses a limit.
struct LimitRows {
    GtkWidget *frame = nullptr, *message = nullptr;
    std::vector<GtkWidget *> entries, labels;
};
LimitRows limit_rows(GtkWidget *dialog) {
    LimitRows rows;
    std::vector<GtkWidget *> content = children(GTK_DIALOG(dialog)->vbox);
    EXPECT_GE(content.size(), 3u);
    if (content.size() < 3)
        return rows;
    rows.frame = content[1];
    rows.message = content[2];
    // A table lists its children last attached first: the rows go by their place on screen.
    GtkWidget *table = GTK_IS_FRAME(rows.frame) ? gtk_bin_get_child(GTK_BIN(rows.frame)) : nullptr;
    if (table == nullptr)
        return rows;
    collect_entries(table, rows.entries);
    collect_labels(table, rows.labels);
    auto above = [](GtkWidget *a, GtkWidget *b) { return allocation_of(a).y < allocation_of(b).y; };
    std::sort(rows.entries.begin(), rows.entries.end(), above);
    std::sort(rows.labels.begin(), rows.labels.end(), above);
    EXPECT_EQ(rows.entries.size(), 2u);
    return rows;
}

// The dialog shell's run flag, which lives until the dialog's main loop has returned.
int *run_flag(GtkWidget *dialog) {
    return static_cast<int *>(gtk_object_get_data(GTK_OBJECT(dialog), "runp"));
}

bool shown(GtkWidget *w) {
    return gtk_widget_get_visible(w);
}

std::string label_text(GtkWidget *label) {
    return gtk_label_get_text(GTK_LABEL(label));
}

// The strict dialog has the same rows, but its Mode opens on the record's standard; its limit
// rows stand below them and write the record's limits as they are typed.
TEST(StrictDialog, OpensOnTheRecordAndKeepsTheChoicesAndLimits) {
    StrictArgs args = {{11, 12, STANDARD_PAL, ACTION_REDUCE_SATURATION, 0}, 0, 100, 40};
    int result = run_strict_dialog(&args, [&](GtkWidget *dialog, auto &buttons) {
        for (const char *label : choice_labels) {
            ASSERT_TRUE(buttons.count(label)) << label;
            bool expected =
                std::string(label) == "PAL" || std::string(label) == "Reduce Saturation";
            EXPECT_EQ(is_on(buttons[label]), expected) << label;
        }
        std::vector<GtkWidget *> content = children(GTK_DIALOG(dialog)->vbox);
        ASSERT_GE(content.size(), 3u);
        EXPECT_TRUE(GTK_IS_HBOX(content[0])) << "the shared rows come first";
        EXPECT_EQ(frame_label(content[1]), "Limits (IRE)");
        std::vector<GtkWidget *> entries = limit_rows(dialog).entries;
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entries[0])), "100.000");
        EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entries[1])), "40.000");
        gtk_entry_set_text(GTK_ENTRY(entries[1]), "45");
        set(buttons["NTSC"], true);
        set(buttons["Blacken (flag)"], true);
        click(buttons["Cancel"]);
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(args.scan.image, 11);
    EXPECT_EQ(args.scan.mode, STANDARD_NTSC);
    EXPECT_EQ(args.scan.action, ACTION_BLACKEN);
    EXPECT_EQ(args.scan.new_layerp, 0);
    EXPECT_EQ(args.composite_ire, 100);
    EXPECT_EQ(args.chroma_ire, 45);
}

// Both limit rows stand in the "Limits (IRE)" frame, the labels in one column and the entries
// lined up in the next; the refusal line below is hidden until "OK" has something to refuse.
TEST(StrictDialog, TheLimitsFrameHoldsBothRowsAligned) {
    StrictArgs args = {{11, 12, STANDARD_NTSC, ACTION_REDUCE_LUMINANCE, 1}, 0, 110, 50};
    run_strict_dialog(&args, [&](GtkWidget *dialog, auto &buttons) {
        LimitRows rows = limit_rows(dialog);
        ASSERT_EQ(rows.entries.size(), 2u);
        EXPECT_EQ(frame_label(rows.frame), "Limits (IRE)");
        ASSERT_EQ(rows.labels.size(), 2u);
        EXPECT_EQ(label_text(rows.labels[0]), "Composite");
        EXPECT_EQ(label_text(rows.labels[1]), "Chroma");
        ASSERT_TRUE(GTK_IS_LABEL(rows.message));
        EXPECT_FALSE(shown(rows.message));

        GtkAllocation composite = allocation_of(rows.entries[0]);
        GtkAllocation chroma = allocation_of(rows.entries[1]);
        GtkAllocation composite_label = allocation_of(rows.labels[0]);
        GtkAllocation chroma_label = allocation_of(rows.labels[1]);
        EXPECT_EQ(composite.x, chroma.x);
        EXPECT_EQ(composite.width, chroma.width);
        EXPECT_LT(composite.y, chroma.y);
        EXPECT_EQ(composite_label.x, chroma_label.x);
        EXPECT_LE(composite_label.x + composite_label.width, composite.x);
        EXPECT_LE(chroma_label.x + chroma_label.width, chroma.x);
        click(buttons["Cancel"]);
    });
}

// "OK" with a limit that a run would refuse keeps the dialog open and names the value in one
// line, under the rule of the standard chosen in the dialog; the corrected value then ends it
// as "OK" does. "abc" and "60x" are what the entry reads as 0 and 60.
TEST(StrictDialog, OkRefusesALimitUntilItIsCorrected) {
    struct Case {
        const char *standard;
        int entry;
        const char *typed;
        const char *line;
        const char *corrected;
        double composite_after, chroma_after;
    };
    const Case cases[] = {
        {"NTSC", 1, "500",
         "Chroma 500 is out of range; a limit is above 7.5 (the NTSC pedestal) "
         "and at most 200 IRE",
         "60", 110, 60},
        {"PAL", 1, "200.5",
         "Chroma 200.5 is out of range; a limit is above 0 (the PAL pedestal) "
         "and at most 200 IRE",
         "200", 110, 200},
        {"NTSC", 1, "5",
         "Chroma 5 is out of range; a limit is above 7.5 (the NTSC pedestal) and "
         "at most 200 IRE",
         "7.6", 110, 7.6},
        {"NTSC", 0, "abc",
         "Composite \"abc\" is not a number; a limit is above 7.5 (the NTSC "
         "pedestal) and at most 200 IRE",
         "100", 100, 50},
        {"NTSC", 0, " 60x ",
         "Composite \"60x\" is not a number; a limit is above 7.5 (the NTSC "
         "pedestal) and at most 200 IRE",
         " 60 ", 60, 50},
        {"NTSC", 0, "ééééééééééééééééééééééééé1",
         "Composite \"éééééééééééééééééééééééé...\" is not a number; a limit is above 7.5 (the "
         "NTSC pedestal) and at most 200 IRE",
         "100", 100, 50},
        {"PAL", 0, "",
         "Composite \"\" is not a number; a limit is above 0 (the PAL pedestal) and "
         "at most 200 IRE",
         "0.5", 0.5, 50},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.standard) + " \"" + c.typed + "\"");
        StrictArgs args = {{11, 12, STANDARD_NTSC, ACTION_BLACKEN, 1}, 0, 110, 50};
        run_strict_dialog(&args, [&](GtkWidget *dialog, auto &buttons) {
            LimitRows rows = limit_rows(dialog);
            ASSERT_EQ(rows.entries.size(), 2u);
            int *runp = run_flag(dialog);
            set(buttons[c.standard], true);
            gtk_entry_set_text(GTK_ENTRY(rows.entries[c.entry]), c.typed);
            click(buttons["OK"]);
            ASSERT_EQ(find_dialog("Vesk Strict"), dialog) << "OK closed the dialog";
            EXPECT_EQ(*runp, 0);
            EXPECT_TRUE(shown(rows.message));
            EXPECT_EQ(label_text(rows.message), c.line);

            // A second "OK" before any change refuses again.
            click(buttons["OK"]);
            ASSERT_EQ(find_dialog("Vesk Strict"), dialog);

            gtk_entry_set_text(GTK_ENTRY(rows.entries[c.entry]), c.corrected);
            EXPECT_FALSE(shown(rows.message)) << "the line went with the value it named";
            click(buttons["OK"]);
            EXPECT_EQ(*runp, 1) << "the corrected limit ends the dialog as OK";
        });
        EXPECT_EQ(args.scan.mode, std::string(c.standard) == "PAL" ? STANDARD_PAL : STANDARD_NTSC);
        EXPECT_EQ(args.scan.action, ACTION_BLACKEN);
        EXPECT_EQ(args.composite_ire, c.composite_after);
        EXPECT_EQ(args.chroma_ire, c.chroma_after);
    }
}

// A refused limit does not stand in the way of Cancel or of closing the window: the dialog
// ends cancelled, and the record keeps what was typed, as after any cancel.
TEST(StrictDialog, CancelOrCloseEndsTheDialogWithARefusedLimit) {
    for (const Ending &c : endings) {
        SCOPED_TRACE(c.ending);
        StrictArgs args = {{11, 12, STANDARD_NTSC, ACTION_BLACKEN, 1}, 0, 110, 50};
        int result = run_strict_dialog(&args, [&](GtkWidget *dialog, auto &buttons) {
            LimitRows rows = limit_rows(dialog);
            ASSERT_EQ(rows.entries.size(), 2u);
            int *runp = run_flag(dialog);
            gtk_entry_set_text(GTK_ENTRY(rows.entries[1]), "500");
            click(buttons["OK"]);
            ASSERT_EQ(find_dialog("Vesk Strict"), dialog);
            c.end(dialog, buttons);
            EXPECT_EQ(*runp, 0);
        });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(args.chroma_ire, 500);
    }
}

} // namespace
