/* Choice widgets: check buttons and radio groups whose state lives in caller-owned ints.
 *
 * Each button's first state is set before its handler is connected, so building a widget
 * writes nothing for that button; the toolkit's radio rules may still switch an earlier
 * button of the same group off, and its handler then runs as for a user's change. */
#include "widgetkit/wk.h"

static GtkWidget *frame_add(GtkWidget *box, const char *label, gboolean expand, gboolean fill) {
    GtkWidget *frame = gtk_frame_new(label);
    gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_ETCHED_IN);
    gtk_box_pack_start(GTK_BOX(box), frame, expand, fill, 0);
    gtk_widget_show(frame);
    return frame;
}

/* The box of a radio group's buttons: inside a new frame when frame_label is given (the frame
 * packed with expand and fill as asked), else straight in the parent box at natural size. */
static GtkWidget *button_box_add(GtkWidget *box, const char *frame_label, gboolean expand,
                                 gboolean fill) {
    GtkWidget *button_box = gtk_vbox_new(TRUE, 3);
    if (frame_label != NULL)
        gtk_container_add(GTK_CONTAINER(frame_add(box, frame_label, expand, fill)), button_box);
    else
        gtk_box_pack_start(GTK_BOX(box), button_box, FALSE, FALSE, 0);
    gtk_widget_show(button_box);
    return button_box;
}

GtkWidget *wk_toggle_new(GtkWidget *box, const char *frame_label, const char *label, int *value) {
    GtkWidget *frame = NULL;
    if (frame_label != NULL)
        frame = frame_add(box, frame_label, FALSE, TRUE);

    GtkWidget *button = gtk_check_button_new_with_label(label);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), *value != 0);
    gtk_signal_connect(GTK_OBJECT(button), "toggled", GTK_SIGNAL_FUNC(wk_on_toggled), value);
    if (frame != NULL)
        gtk_container_add(GTK_CONTAINER(frame), button);
    else
        gtk_box_pack_start(GTK_BOX(box), button, FALSE, TRUE, 0);
    gtk_widget_show(button);

    return frame != NULL ? frame : box;
}

GSList *wk_radio_group_new(GtkWidget *box, const char *frame_label, WkChoice *choices) {
    GSList *group = NULL;
    GtkWidget *button_box = button_box_add(box, frame_label, TRUE, TRUE);
    for (WkChoice *c = choices; c->label != NULL; c++)
        group = wk_radio_button_add(group, button_box, c->label, &c->selected, c->selected);
    return group;
}

GSList *wk_radio_button_add(GSList *group, GtkWidget *box, const char *label, int *selectedp,
                            int active) {
    GtkWidget *button = gtk_radio_button_new_with_label(group, label);
    group = gtk_radio_button_group(GTK_RADIO_BUTTON(button));
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), active != 0);
    gtk_signal_connect(GTK_OBJECT(button), "toggled", GTK_SIGNAL_FUNC(wk_on_toggled), selectedp);
    gtk_box_pack_start(GTK_BOX(box), button, TRUE, TRUE, 0);
    gtk_widget_show(button);
    return group;
}

int wk_radio_index(const WkChoice *choices) {
    for (int i = 0; choices[i].label != NULL; i++)
        if (choices[i].selected)
            return i;
    return 0;
}

GSList *wk_value_radio_group_new(GtkWidget *box, const char *frame_label, WkValueChoice *choices,
                                 int *value) {
    GSList *group = NULL;
    GtkWidget *button_box = button_box_add(box, frame_label, FALSE, FALSE);
    int current = *value;
    for (const WkValueChoice *c = choices; c->label != NULL; c++) {
        GtkWidget *button = gtk_radio_button_new_with_label(group, c->label);
        group = gtk_radio_button_group(GTK_RADIO_BUTTON(button));
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), c->value == current);
        gtk_signal_connect(GTK_OBJECT(button), "toggled",
                           GTK_SIGNAL_FUNC(wk_on_value_radio_toggled), value);
        gtk_object_set_data(GTK_OBJECT(button), "Radio_ID", GINT_TO_POINTER(c->value));
        gtk_box_pack_start(GTK_BOX(button_box), button, FALSE, FALSE, 0);
        gtk_widget_show(button);
    }
    return group;
}

void wk_on_toggled(GtkWidget *widget, gpointer data) {
    *(int *)data = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget)) ? 1 : 0;
    wk_preview_notify();
}

void wk_on_value_radio_toggled(GtkWidget *widget, gpointer data) {
    if (!gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget)))
        return;
    *(int *)data = GPOINTER_TO_INT(gtk_object_get_data(GTK_OBJECT(widget), "Radio_ID"));
    wk_preview_notify();
}
