// Shared by the widget tests: toolkit warnings as failures, and ways to look into and drive
// real widgets. Needs a display (scripts/test.sh provides Xvfb).
#ifndef VESK_TESTS_GTK_SUPPORT_H
#define VESK_TESTS_GTK_SUPPORT_H

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <vector>

#include "widgetkit/wk.h"

namespace gtk_support {

// A toolkit warning or critical means a widget was misused: make it a test failure.
inline void fail_on_toolkit_warning(const gchar *domain, GLogLevelFlags level, const gchar *message,
                                    gpointer) {
    if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
        ADD_FAILURE() << (domain ? domain : "") << ": " << message;
    g_log_default_handler(domain, level, message, nullptr);
}

inline void fail_on_toolkit_warnings() {
    g_log_set_default_handler(fail_on_toolkit_warning, nullptr);
}

inline std::vector<GtkWidget *> children(GtkWidget *container) {
    std::vector<GtkWidget *> out;
    GList *list = gtk_container_get_children(GTK_CONTAINER(container));
    for (GList *l = list; l != nullptr; l = l->next)
        out.push_back(GTK_WIDGET(l->data));
    g_list_free(list);
    return out;
}

inline bool is_on(GtkWidget *button) {
    return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(button));
}

struct Packing {
    gboolean expand, fill;
    guint padding;
    bool operator==(const Packing &) const = default;
};

// How child is packed into box; every box of the kit packs from the start.
inline Packing packing_of(GtkWidget *box, GtkWidget *child) {
    Packing p{};
    GtkPackType pack_type;
    gtk_box_query_child_packing(GTK_BOX(box), child, &p.expand, &p.fill, &p.padding, &pack_type);
    EXPECT_EQ(pack_type, GTK_PACK_START);
    return p;
}

// What a window manager sends when the user closes the window from its frame.
inline void close_from_frame(GtkWidget *window) {
    GdkEvent *event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
}

// Handles every event already queued, those the X server holds for us included.
inline void flush_events() {
    gdk_flush();
    while (gtk_events_pending())
        gtk_main_iteration();
}

// What a window hears when it becomes the active window: its focus widget then has the keyboard
// focus, as after the user clicked into it. Synthesised, so that no other test program on the
// same display can take the focus away meanwhile.
inline void activate_window(GtkWidget *window) {
    GdkEvent *event = gdk_event_new(GDK_FOCUS_CHANGE);
    event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->focus_change.send_event = TRUE;
    event->focus_change.in = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
}

// A key press and release as the X server would report them (the key's keycode from the
// keymap, so that key bindings such as Backspace's apply), handed straight to the toolkit and
// handled before this returns. The toplevel passes them to its focus widget. Nothing else is
// handled meanwhile, so no other program on the display can move the focus or the selection.
inline void press_key(GtkWidget *widget, guint keyval) {
    GdkKeymapKey *keys = nullptr;
    gint n_keys = 0;
    if (!gdk_keymap_get_entries_for_keyval(gdk_keymap_get_default(), keyval, &keys, &n_keys)) {
        ADD_FAILURE() << "no key gives keyval " << keyval;
        return;
    }
    GdkWindow *window = gtk_widget_get_window(gtk_widget_get_toplevel(widget));
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent *event = gdk_event_new(type);
        event->key.window = GDK_WINDOW(g_object_ref(window));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.state = keys[0].level == 1 ? GDK_SHIFT_MASK : 0;
        event->key.keyval = keyval;
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        event->key.group = static_cast<guint8>(keys[0].group);
        event->key.string = g_strdup("");
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    g_free(keys);
}

// Types keys one by one; '\b' stands for Backspace.
inline void type_keys(GtkWidget *widget, const char *keys) {
    for (const char *k = keys; *k != '\0'; k++)
        press_key(widget, *k == '\b' ? GDK_KEY_BackSpace : gdk_unicode_to_keyval(*k));
}

// Starts the toolkit as the plug-in does, once for the test program, with its warnings as
// failures. A test program registers it with testing::AddGlobalTestEnvironment.
class ToolkitEnvironment : public testing::Environment {
  public:
    void SetUp() override {
        wk_toolkit_init("vesk-widget-test");
        fail_on_toolkit_warnings();
    }
};

// Calls of the kit's preview hook while count_notification is installed.
inline int notifications;
inline int last_notification_arg;
inline void count_notification(int arg) {
    notifications++;
    last_notification_arg = arg;
}

// A box in a window that is never shown, to build kit widgets into (their signals run the same
// without a screen), with count_notification as the preview hook and preview on; the kit's
// global state is put back after each test.
class KitWidgetTest : public testing::Test {
  protected:
    void SetUp() override {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        box = gtk_vbox_new(FALSE, 0);
        gtk_container_add(GTK_CONTAINER(window), box);
        notifications = 0;
        last_notification_arg = -1;
        wk_do_preview = 1;
        wk_preview_hook = count_notification;
    }
    void TearDown() override {
        if (window != nullptr) // a test may have destroyed it already
            gtk_widget_destroy(window);
        wk_do_preview = 1;
        wk_preview_hook = nullptr;
    }

  public: // for the cases' own functions too
    GtkWidget *window = nullptr, *box = nullptr;
};

} // namespace gtk_support

#endif
