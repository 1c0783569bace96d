/* Colour button: a push button showing a 30x30 swatch, whose colour-selection
 * dialog edits the caller's array of doubles live.
 *
 * GTK 2's gtk_color_selection_get_color always writes four doubles (65535 as the fourth when
 * opacity is off) and set_color always reads four, so the kit goes through a local four-double
 * buffer and touches the caller's fourth element only with the opacity switch on.
 */
#include "widgetkit/wk.h"

enum { WK_SWATCH_SIZE = 30 };

static GtkColorSelection *wk_colorsel(WkColorButton *rec) {
    return GTK_COLOR_SELECTION(GTK_COLOR_SELECTION_DIALOG(rec->dialog)->colorsel);
}

static int wk_components(const WkColorButton *rec) {
    return rec->opacity ? 4 : 3;
}

/* Component x 255.999 truncated; outside 0..1, where no byte is meant, it is clamped. */
static guchar wk_color_byte(gdouble c) {
    gdouble v = c * 255.999;
    if (!(v > 0.0))
        return 0;
    if (v >= 255.0)
        return 255;
    return (guchar)v;
}

/* The colour from the dialog into the caller's array. */
static void wk_color_take(WkColorButton *rec, GtkColorSelection *colorsel) {
    gdouble c[4];
    gtk_color_selection_get_color(colorsel, c);
    for (int i = 0; i < wk_components(rec); i++)
        rec->color[i] = c[i];
}

/* The caller's array into the dialog. GTK 2 reports this as a "color_changed", which opening
 * the dialog must not pass on as a change: the record's own handler is blocked meanwhile. */
static void wk_color_give(WkColorButton *rec) {
    gdouble c[4] = {0.0, 0.0, 0.0, 1.0};
    for (int i = 0; i < wk_components(rec); i++)
        c[i] = rec->color[i];
    GtkColorSelection *colorsel = wk_colorsel(rec);
    gtk_signal_handler_block_by_data(GTK_OBJECT(colorsel), rec);
    gtk_color_selection_set_color(colorsel, c);
    gtk_signal_handler_unblock_by_data(GTK_OBJECT(colorsel), rec);
}

/* The window frame's close and Escape (which the dialog turns into the same request) are a
 * Cancel: otherwise the array and the preview would keep a colour that the swatch does not
 * show. Handled here, so the toolkit does not destroy the dialog a second time. */
static gboolean wk_on_color_delete(GtkWidget *dialog, GdkEvent *event, gpointer data) {
    (void)event;
    wk_on_color_cancel(dialog, data);
    return TRUE;
}

WkColorButton *wk_color_button_new(GtkWidget *box, const char *title, gdouble *color,
                                   gint opacity) {
    WkColorButton *rec = (WkColorButton *)g_malloc(sizeof *rec);
    rec->color = color;
    rec->opacity = opacity;
    rec->title = title;
    rec->dialog = NULL;

    GtkWidget *button = gtk_button_new();
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
    gtk_widget_show(button);

    rec->swatch = gtk_preview_new(GTK_PREVIEW_COLOR);
    gtk_preview_size(GTK_PREVIEW(rec->swatch), WK_SWATCH_SIZE, WK_SWATCH_SIZE);
    gtk_container_add(GTK_CONTAINER(button), rec->swatch);
    gtk_widget_show(rec->swatch);
    /* The swatch dies with the caller's container, but a dialog may outlive it: its OK must
     * then find null rather than a dangling swatch. */
    gtk_signal_connect(GTK_OBJECT(rec->swatch), "destroy", GTK_SIGNAL_FUNC(wk_on_destroy_clear),
                       &rec->swatch);
    wk_color_swatch_paint(rec->swatch, color);

    gtk_signal_connect(GTK_OBJECT(button), "clicked", GTK_SIGNAL_FUNC(wk_on_color_button_clicked),
                       rec);
    return rec;
}

void wk_color_swatch_paint(GtkWidget *swatch, const gdouble *color) {
    if (swatch == NULL)
        return;
    guchar rgb[3] = {wk_color_byte(color[0]), wk_color_byte(color[1]), wk_color_byte(color[2])};
    guchar row[WK_SWATCH_SIZE * 3];
    for (int x = 0; x < WK_SWATCH_SIZE; x++)
        for (int k = 0; k < 3; k++)
            row[x * 3 + k] = rgb[k];
    for (int y = 0; y < WK_SWATCH_SIZE; y++)
        gtk_preview_draw_row(GTK_PREVIEW(swatch), row, 0, y, WK_SWATCH_SIZE);
    gtk_widget_draw(swatch, NULL);
}

void wk_on_color_button_clicked(GtkWidget *button, gpointer data) {
    (void)button;
    WkColorButton *rec = (WkColorButton *)data;
    if (rec->dialog == NULL) {
        rec->dialog = gtk_color_selection_dialog_new(rec->title);
        for (int i = 0; i < wk_components(rec); i++)
            rec->saved[i] = rec->color[i];

        GtkColorSelectionDialog *cd = GTK_COLOR_SELECTION_DIALOG(rec->dialog);
        GtkColorSelection *colorsel = GTK_COLOR_SELECTION(cd->colorsel);
        gtk_color_selection_set_has_opacity_control(colorsel, rec->opacity != 0);
        gtk_color_selection_set_update_policy(colorsel, GTK_UPDATE_DELAYED);
        gtk_widget_destroy(cd->help_button);

        gtk_signal_connect(GTK_OBJECT(rec->dialog), "destroy", GTK_SIGNAL_FUNC(wk_on_destroy_clear),
                           &rec->dialog);
        gtk_signal_connect(GTK_OBJECT(colorsel), "color_changed",
                           GTK_SIGNAL_FUNC(wk_on_color_changed), rec);
        gtk_signal_connect(GTK_OBJECT(cd->ok_button), "clicked", GTK_SIGNAL_FUNC(wk_on_color_ok),
                           rec);
        gtk_signal_connect(GTK_OBJECT(cd->cancel_button), "clicked",
                           GTK_SIGNAL_FUNC(wk_on_color_cancel), rec);
        gtk_signal_connect(GTK_OBJECT(rec->dialog), "delete_event",
                           GTK_SIGNAL_FUNC(wk_on_color_delete), rec);
    }
    wk_color_give(rec);
    gtk_window_set_position(GTK_WINDOW(rec->dialog), GTK_WIN_POS_MOUSE);
    gtk_widget_show(rec->dialog);
}

void wk_on_color_changed(GtkWidget *colorsel, gpointer data) {
    wk_color_take((WkColorButton *)data, GTK_COLOR_SELECTION(colorsel));
    wk_preview_notify();
}

void wk_on_color_ok(GtkWidget *button, gpointer data) {
    (void)button;
    WkColorButton *rec = (WkColorButton *)data;
    wk_color_take(rec, wk_colorsel(rec));
    gtk_widget_destroy(rec->dialog); /* its "destroy" handler clears rec->dialog */
    wk_color_swatch_paint(rec->swatch, rec->color);
    wk_preview_notify();
}

void wk_on_color_cancel(GtkWidget *button, gpointer data) {
    (void)button;
    WkColorButton *rec = (WkColorButton *)data;
    for (int i = 0; i < wk_components(rec); i++)
        rec->color[i] = rec->saved[i];
    gtk_widget_destroy(rec->dialog);
    rec->dialog = NULL;
    wk_preview_notify();
}

void wk_on_destroy_clear(GtkWidget *widget, gpointer data) {
    (void)widget;
    *(GtkWidget **)data = NULL;
}
