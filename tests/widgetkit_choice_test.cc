// The dialog shell and the choice widgets, driven through the toolkit's own calls. Needs a
// display (scripts/test.sh provides Xvfb).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/gtk_support.h"
#include "widgetkit/wk.h"

namespace {

using namespace gtk_support;

// Builds dialogs and choice widgets through the wk_ calls, then clicks or toggles them as a user
// would and checks the caller's flags and values, the layout and the number of preview
// notifications. Dialog tests go through run_dialog, which enters a nested main loop and hands
// control to a callback once the window is mapped. Choice tests need no loop: they pack widgets
// into the fixture's box and find the newest one with last_buttons. Both fixtures share the global
// notification counter and the kit's global preview hook, so tests reset the counter before they
// rely on it.
testing::Environment *const toolkit_environment =
    testing::AddGlobalTestEnvironment(new ToolkitEnvironment);

// Maps a missing label to an empty string, because a std::string must not be constructed from a
// null pointer.
std::string label_of(GtkWidget *button) {
    const char *label = gtk_button_get_label(GTK_BUTTON(button));
    return label ? label : "";
}

// Runs the main loop until the dialog is destroyed. Once it is on screen, `act` is called from
// the loop; a safety timeout destroys it so that a test never hangs.
void run_dialog(GtkWidget *dialog, std::function<void(GtkWidget *)> act) {
    // Both timeouts point at this struct on the stack, which stays valid because gtk_main blocks
    // this function while they run.
    struct Run {
        GtkWidget *dialog;
        std::function<void(GtkWidget *)> act;
    } run{dialog, std::move(act)};
    // Installed before the dialog is shown, but it can only fire inside gtk_main. It polls every
    // 20 ms, because showing a window does not guarantee that it is mapped at once.
    g_timeout_add(
        20,
        [](gpointer p) -> gboolean {
            Run *r = static_cast<Run *>(p);
            if (!gtk_widget_get_mapped(r->dialog))
                return TRUE;
            // The callback may destroy the dialog, so nothing touches the widget after this call.
            // Returning FALSE then removes the source, so the callback runs once.
            r->act(r->dialog);
            return FALSE;
        },
        &run);
    guint safety = g_timeout_add_seconds(
        20,
        [](gpointer p) -> gboolean {
            ADD_FAILURE() << "the dialog did not end";
            gtk_widget_destroy(static_cast<Run *>(p)->dialog);
            return FALSE;
        },
        &run);
    gtk_widget_show(dialog);
    // Nothing in this function quits the loop. It returns only when destroying the dialog makes
    // the dialog's own code quit it.
    gtk_main();
    // Without this, the timeout would fire in the loop of a later test, with a pointer into a
    // stack frame that is gone.
    g_source_remove(safety);
}

// The tests address the result by position: index 0 is OK and index 1 is Cancel.
std::vector<GtkWidget *> action_buttons(GtkWidget *dialog) {
    return children(GTK_DIALOG(dialog)->action_area);
}

// What the run flag held when "destroy" was emitted.
struct FlagAtDestroy {
    int *runp;
    // Starts at -1, a value no test expects, so a "destroy" that was never emitted cannot pass for
    // a flag of 0 or 1.
    int flag = -1;
};
// Reads the flag during the emission itself. Checking only after the loop would miss a flag that
// is set too late for other "destroy" handlers to see.
void record_flag(GtkWidget *, gpointer data) {
    FlagAtDestroy *seen = static_cast<FlagAtDestroy *>(data);
    seen->flag = *seen->runp;
}

class DialogShell : public testing::Test {
  protected:
    void SetUp() override {
        // The counter is global and keeps its value from one test to the next.
        notifications = 0;
        wk_preview_hook = count_notification;
    }
    // The hook is global too; clearing it keeps the counting function from being called after this
    // fixture's tests.
    void TearDown() override { wk_preview_hook = nullptr; }
};

TEST_F(DialogShell, EndingTheDialogSetsTheRunFlag) {
    struct Case {
        const char *ending;
        std::function<void(GtkWidget *)> end;
        int flag;
    };
    const Case cases[] = {
        {"OK", [](GtkWidget *d) { gtk_button_clicked(GTK_BUTTON(action_buttons(d)[0])); }, 1},
        {"Cancel", [](GtkWidget *d) { gtk_button_clicked(GTK_BUTTON(action_buttons(d)[1])); }, 0},
        {"window closed", close_from_frame, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ending);
        int run = 1; // a flag left at 1 by an earlier dialog
        GtkWidget *dialog = wk_dialog_new("widgetkit_choice_test", "Shell", &run);
        // The constructor itself must clear the flag. Otherwise the Cancel and window-close cases
        // could end with the stale 1.
        EXPECT_EQ(run, 0);

        FlagAtDestroy seen{&run};
        gtk_signal_connect(GTK_OBJECT(dialog), "destroy", GTK_SIGNAL_FUNC(record_flag), &seen);
        run_dialog(dialog, c.end);

        // Checked at two moments: the flag already has its final value when "destroy" is emitted,
        // and nothing changes it afterwards.
        EXPECT_EQ(seen.flag, c.flag);
        EXPECT_EQ(run, c.flag);
    }
    EXPECT_EQ(notifications, 0) << "the shell's own handlers notify nothing";
}

TEST_F(DialogShell, OkIsTheDefaultAndStandsLeftOfCancel) {
    int run;
    GtkWidget *dialog = wk_dialog_new("widgetkit_choice_test", "Shell", &run);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Shell");
    GtkWindowPosition position;
    // GtkWindow has a setter for the position but no getter, so it is read as a property. The
    // nullptr ends the variable argument list.
    g_object_get(dialog, "window-position", &position, nullptr);
    EXPECT_EQ(position, GTK_WIN_POS_MOUSE);

    std::vector<GtkWidget *> buttons = action_buttons(dialog);
    ASSERT_EQ(buttons.size(), 2u);
    GtkWidget *ok = buttons[0], *cancel = buttons[1];
    EXPECT_EQ(label_of(ok), "OK");
    EXPECT_EQ(label_of(cancel), "Cancel");
    for (GtkWidget *b : buttons) {
        EXPECT_TRUE(gtk_widget_get_can_default(b));
        EXPECT_EQ(packing_of(GTK_DIALOG(dialog)->action_area, b), (Packing{TRUE, TRUE, 0}));
    }
    // A window has one default widget at a time, so both buttons can be the default but only OK
    // holds that role.
    EXPECT_TRUE(gtk_widget_has_default(ok));
    EXPECT_FALSE(gtk_widget_has_default(cancel));

    // Allocations mean something only after the window has been laid out, so the positions are
    // compared from inside the running loop.
    run_dialog(dialog, [](GtkWidget *d) {
        std::vector<GtkWidget *> b = action_buttons(d);
        GtkAllocation ok_at, cancel_at;
        gtk_widget_get_allocation(b[0], &ok_at);
        gtk_widget_get_allocation(b[1], &cancel_at);
        // The + 1 lets the buttons touch: if OK ends at x = 90 and Cancel starts at 90, 90 < 91
        // holds. An overlap of one pixel, with Cancel at 89, fails.
        EXPECT_LT(ok_at.x + ok_at.width, cancel_at.x + 1);
        // Ends the dialog, and with it the loop; otherwise run_dialog would wait for its safety
        // timeout.
        gtk_button_clicked(GTK_BUTTON(b[1]));
    });
}

// An OK check that refuses leaves the dialog open with the flag at 0; once it accepts, "OK"
// ends the dialog as it does without one. Cancel does not ask it.
TEST_F(DialogShell, OkAsksTheOkCheckFirst) {
    struct Asked {
        int answer = 0, calls = 0;
        GtkWidget *dialog = nullptr;
    } asked;
    // The check and its data are declared outside the loop over the endings, so they outlive both
    // dialogs that use them.
    const WkOkCheck check = {[](GtkWidget *dialog, gpointer data) -> int {
                                 Asked *a = static_cast<Asked *>(data);
                                 a->calls++;
                                 a->dialog = dialog;
                                 return a->answer;
                             },
                             &asked};
    for (const char *ending : {"OK", "Cancel"}) {
        SCOPED_TRACE(ending);
        // Assigns in place, so the pointer stored in the check stays valid while the answer
        // returns to 0 and the count to 0.
        asked = Asked{};
        int run = 1;
        GtkWidget *dialog = wk_dialog_new("widgetkit_choice_test", "Shell", &run);
        wk_dialog_set_ok_check(dialog, &check);
        FlagAtDestroy seen{&run};
        gtk_signal_connect(GTK_OBJECT(dialog), "destroy", GTK_SIGNAL_FUNC(record_flag), &seen);
        bool cancel = std::string(ending) == "Cancel";
        // Capturing by reference works because run_dialog does not return before the callback has
        // finished.
        run_dialog(dialog, [&](GtkWidget *d) {
            std::vector<GtkWidget *> buttons = action_buttons(d);
            // The answer is still 0 here, so this OK is refused in both rounds. The second click
            // below is the one that ends the dialog.
            gtk_button_clicked(GTK_BUTTON(buttons[0]));
            EXPECT_EQ(asked.calls, 1);
            EXPECT_EQ(asked.dialog, d);
            EXPECT_TRUE(gtk_widget_get_mapped(d)) << "a refused OK closed the dialog";
            EXPECT_EQ(run, 0);
            asked.answer = 1;
            gtk_button_clicked(GTK_BUTTON(buttons[cancel ? 1 : 0]));
        });
        // The OK round asks twice, once refused and once accepted. The Cancel round asks only for
        // the refused OK, even though the answer is 1 by the time Cancel is clicked.
        EXPECT_EQ(asked.calls, cancel ? 1 : 2);
        EXPECT_EQ(seen.flag, cancel ? 0 : 1);
    }
}

class Choice : public KitWidgetTest {
  public:
    // The buttons of the group or toggle that was packed last into the box.
    std::vector<GtkWidget *> last_buttons() {
        // Needs at least one widget in the box, since back() on an empty vector is undefined.
        GtkWidget *w = children(box).back();
        // A frame holds a single child, which is the toggle itself or the group's button box.
        if (GTK_IS_FRAME(w))
            w = gtk_bin_get_child(GTK_BIN(w));
        if (GTK_IS_TOGGLE_BUTTON(w))
            return {w};
        // What is left is a group's button box, so an empty group gives an empty vector.
        return children(w);
    }
};

TEST_F(Choice, RadioIndexIsTheFirstMarkedItem) {
    struct Case {
        std::vector<WkChoice> list;
        int index;
    };
    // Any non-zero mark counts, so the 7 on "c" gives index 2. With "b" and "c" both marked the
    // scan stops at 1. An empty list and a list without marks both give 0, so 0 alone does not
    // prove that something is marked.
    const Case cases[] = {
        {{{nullptr, 1}}, 0},
        {{{"a", 0}, {"b", 0}, {nullptr, 1}}, 0}, // the end item is not read
        {{{"a", 0}, {"b", 0}, {"c", 7}, {nullptr, 0}}, 2},
        {{{"a", 0}, {"b", 1}, {"c", 1}, {nullptr, 0}}, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(wk_radio_index(c.list.data()), c.index) << "list of " << c.list.size() - 1;
}

TEST_F(Choice, RadioGroupFollowsTheToolkitsRadioRules) {
    struct Case {
        std::vector<int> marked;
        int on;                 // the button that shows on after construction
        std::vector<int> flags; // the flags after construction
        int notifications;      // from earlier buttons that a later one switched off
    };
    // For marks 0, 1, 1 the first button starts on, as the first of a GTK radio group does.
    // Switching "b" on turns "a" off (one notification), then switching "c" on turns "b" off (the
    // second), which leaves the flags 0, 0, 1.
    const Case cases[] = {
        {{1, 0, 0}, 0, {1, 0, 0}, 0}, // the first marked
        {{0, 1, 0}, 1, {0, 1, 0}, 1}, // a later one marked: the first goes off
        {{1, 0, 1}, 2, {0, 0, 1}, 1}, // several marked: the last wins
        {{0, 1, 1}, 2, {0, 0, 1}, 2},
        {{0, 0, 0}, 0, {0, 0, 0}, 0}, // none marked: the first shows on, no flag set
    };
    const char *labels[] = {"a", "b", "c"};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.marked));
        std::vector<WkChoice> list;
        for (int i = 0; i < 3; i++)
            list.push_back({labels[i], c.marked[i]});
        // The list must be complete before the group is built. The group writes flags into these
        // elements, and a later push_back could move them elsewhere in memory.
        list.push_back({nullptr, 0});
        notifications = 0;

        GSList *group = wk_radio_group_new(box, "Group", list.data());
        std::vector<GtkWidget *> buttons = last_buttons();
        ASSERT_EQ(buttons.size(), 3u);
        EXPECT_EQ(g_slist_length(group), 3u);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(label_of(buttons[i]), labels[i]);
            EXPECT_EQ(is_on(buttons[i]), i == c.on) << "button " << i;
            EXPECT_EQ(list[i].selected, c.flags[i]) << "flag " << i;
        }
        // Agrees with the visible button even when no flag is set, because the index falls back to
        // 0 and the first button is the one shown on.
        EXPECT_EQ(wk_radio_index(list.data()), c.on);
        EXPECT_EQ(notifications, c.notifications);
    }
}

TEST_F(Choice, EmptyRadioGroupsBuildTheirBoxAndReturnNull) {
    WkChoice empty[] = {{nullptr, 0}};
    WkValueChoice empty_values[] = {{nullptr, 0}};
    int value = 0;
    // Null here means a group without buttons, not a failure: the frame and the box inside it are
    // still built.
    EXPECT_EQ(wk_radio_group_new(box, "Empty", empty), nullptr);
    GtkWidget *frame = children(box).back();
    ASSERT_TRUE(GTK_IS_FRAME(frame));
    EXPECT_STREQ(gtk_frame_get_label(GTK_FRAME(frame)), "Empty");
    EXPECT_TRUE(GTK_IS_VBOX(gtk_bin_get_child(GTK_BIN(frame))));
    EXPECT_TRUE(last_buttons().empty());

    EXPECT_EQ(wk_radio_group_new(box, nullptr, empty), nullptr);
    EXPECT_TRUE(GTK_IS_VBOX(children(box).back()));
    EXPECT_EQ(wk_value_radio_group_new(box, nullptr, empty_values, &value), nullptr);
    // One widget was added by each of the three calls, although all of them returned null.
    EXPECT_EQ(children(box).size(), 3u);
}

TEST_F(Choice, ToggleShowsAnyNonZeroAsOnAndWritesOneOrZero) {
    int value = 5;
    // Without a frame label the call returns the box it was given; with one, as further down, it
    // returns the new frame.
    EXPECT_EQ(wk_toggle_new(box, nullptr, "Check", &value), box);
    GtkWidget *button = last_buttons()[0];
    EXPECT_EQ(label_of(button), "Check");
    EXPECT_TRUE(is_on(button));
    // Building the toggle leaves the 5 alone. Only a later change normalises it, so off and on
    // again gives 0 and then 1, not 5.
    EXPECT_EQ(value, 5);
    EXPECT_EQ(notifications, 0);

    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), FALSE);
    EXPECT_EQ(value, 0);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), TRUE);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(notifications, 2);
    EXPECT_EQ(last_notification_arg, 0);

    int off = 0;
    GtkWidget *frame = wk_toggle_new(box, "Frame", "Framed", &off);
    EXPECT_EQ(frame, children(box).back());
    ASSERT_TRUE(GTK_IS_FRAME(frame));
    EXPECT_FALSE(is_on(gtk_bin_get_child(GTK_BIN(frame))));
}

TEST_F(Choice, ValueRadioGroupWritesOnlyTheValueThatComesOn) {
    WkValueChoice list[] = {{"ten", 10}, {"twenty", 20}, {"thirty", 30}, {nullptr, 0}};
    struct Case {
        int bound;
        int on;
    };
    // 20 matches the second item. 99 matches none, so the first button shows on while the bound
    // value stays 99 until the user picks something.
    for (Case c : {Case{20, 1}, Case{99, 0}}) {
        SCOPED_TRACE(c.bound);
        int value = c.bound;
        notifications = 0;
        EXPECT_NE(wk_value_radio_group_new(box, "Values", list, &value), nullptr);
        std::vector<GtkWidget *> buttons = last_buttons();
        ASSERT_EQ(buttons.size(), 3u);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(is_on(buttons[i]), i == c.on) << "button " << i;
        EXPECT_EQ(value, c.bound) << "construction writes nothing";
        EXPECT_EQ(notifications, 0);

        // This also switches the earlier button off, so "toggled" is emitted for two buttons, but
        // only the one coming on writes its value and notifies.
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(buttons[2]), TRUE);
        EXPECT_EQ(value, 30);
        EXPECT_EQ(notifications, 1) << "the button that went off notifies nothing";

        // A value outside the list, so that any write by the next call would show.
        value = -1;
        // Emits the signal without changing the state. The handler therefore has to look at
        // whether its button is on, not just at having been called.
        gtk_toggle_button_toggled(GTK_TOGGLE_BUTTON(buttons[c.on])); // "toggled" while off
        EXPECT_EQ(value, -1);
        EXPECT_EQ(notifications, 1);
    }
}

// One selection change through each kind of widget, under each state of the preview switch.
TEST_F(Choice, ChangesNotifyOnlyWhilePreviewIsOnAndAHookIsSet) {
    struct Widget {
        const char *kind;
        int notifications; // per change, with preview on and a hook set
        std::function<void(Choice *)> change;
    };
    // Static storage lets the lambdas use these without captures, and keeps the addresses given to
    // the widgets valid after the test body ends.
    static WkChoice choices[3];
    static WkValueChoice values[] = {{"one", 1}, {"two", 2}, {nullptr, 0}};
    static int bound;
    const Widget widgets[] = {
        {"toggle", 1,
         [](Choice *t) {
             bound = 0;
             wk_toggle_new(t->box, nullptr, "Check", &bound);
             gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(t->last_buttons()[0]), TRUE);
             EXPECT_EQ(bound, 1);
         }},
        {"radio group", 2,
         [](Choice *t) {
             // Filled again for every run, because the previous change left "b" selected.
             choices[0] = {"a", 1};
             choices[1] = {"b", 0};
             choices[2] = {nullptr, 0};
             wk_radio_group_new(t->box, "Group", choices);
             // "a" going off and "b" coming on each update their own flag and each notify, hence
             // two notifications. A value group notifies only for the button that comes on.
             gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(t->last_buttons()[1]), TRUE);
             EXPECT_EQ(choices[0].selected, 0);
             EXPECT_EQ(choices[1].selected, 1);
         }},
        {"value radio group", 1,
         [](Choice *t) {
             bound = 1;
             wk_value_radio_group_new(t->box, "Values", values, &bound);
             gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(t->last_buttons()[1]), TRUE);
             EXPECT_EQ(bound, 2);
         }},
    };
    struct Preview {
        int do_preview;
        void (*hook)(int);
        bool notifies;
    };
    // Both conditions are needed: the flag without a hook notifies nothing, and neither does a
    // hook without the flag.
    const Preview previews[] = {
        {1, count_notification, true}, {0, count_notification, false}, {1, nullptr, false}};
    for (const Widget &w : widgets)
        for (const Preview &p : previews) {
            SCOPED_TRACE(std::string(w.kind) + ", do_preview " + std::to_string(p.do_preview) +
                         (p.hook ? ", hook set" : ", no hook"));
            wk_do_preview = p.do_preview;
            wk_preview_hook = p.hook;
            notifications = 0;
            // Set to -1 so that the 0 expected below must come from this change and not from an
            // earlier one.
            last_notification_arg = -1;
            // Each change also checks the written values itself, so they are verified with preview
            // off as well.
            w.change(this);
            EXPECT_EQ(notifications, p.notifies ? w.notifications : 0);
            if (notifications > 0) {
                EXPECT_EQ(last_notification_arg, 0);
            }
        }
}

// Frames of radio groups take the space left to them; the others keep their natural size.
TEST_F(Choice, PackingOfFramesBoxesAndButtons) {
    static int bound = 0;
    static WkChoice choices[] = {{"a", 1}, {nullptr, 0}};
    static WkValueChoice values[] = {{"one", 1}, {nullptr, 0}};
    struct Case {
        const char *what;
        std::function<void(GtkWidget *)> build;
        Packing in_parent;
        Packing buttons; // of the buttons inside a radio group's button box
    };
    // The toggles leave their last entry empty because it is never compared: they have no button
    // box, and the loop below skips that part for them.
    const Case cases[] = {
        {"framed toggle",
         [](GtkWidget *b) { wk_toggle_new(b, "F", "T", &bound); },
         {FALSE, TRUE, 0},
         {}},
        {"toggle",
         [](GtkWidget *b) { wk_toggle_new(b, nullptr, "T", &bound); },
         {FALSE, TRUE, 0},
         {}},
        {"framed radio group",
         [](GtkWidget *b) { wk_radio_group_new(b, "F", choices); },
         {TRUE, TRUE, 0},
         {TRUE, TRUE, 0}},
        {"radio group",
         [](GtkWidget *b) { wk_radio_group_new(b, nullptr, choices); },
         {FALSE, FALSE, 0},
         {TRUE, TRUE, 0}},
        {"framed value group",
         [](GtkWidget *b) { wk_value_radio_group_new(b, "F", values, &bound); },
         {FALSE, FALSE, 0},
         {FALSE, FALSE, 0}},
        {"value group",
         [](GtkWidget *b) { wk_value_radio_group_new(b, nullptr, values, &bound); },
         {FALSE, FALSE, 0},
         {FALSE, FALSE, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.build(box);
        // All cases build into the same box, so the newest child is the one that belongs to this
        // case.
        GtkWidget *placed = children(box).back();
        EXPECT_EQ(packing_of(box, placed), c.in_parent);
        if (GTK_IS_FRAME(placed)) {
            EXPECT_EQ(gtk_frame_get_shadow_type(GTK_FRAME(placed)), GTK_SHADOW_ETCHED_IN);
        }
        GtkWidget *inner = GTK_IS_FRAME(placed) ? gtk_bin_get_child(GTK_BIN(placed)) : placed;
        // For a toggle, framed or not, the inner widget is the button itself, and there is no box
        // to examine.
        if (!GTK_IS_VBOX(inner))
            continue;
        // Homogeneous means that every button gets the same height, whatever its own packing asks
        // for.
        EXPECT_TRUE(gtk_box_get_homogeneous(GTK_BOX(inner)));
        EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(inner)), 3);
        for (GtkWidget *button : children(inner)) {
            EXPECT_EQ(packing_of(inner, button), c.buttons);
            EXPECT_TRUE(gtk_widget_get_visible(button));
        }
    }
}

} // namespace
