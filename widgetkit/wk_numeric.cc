/* Numeric rows: scale rows and entry rows bound to a caller's gint or gdouble.
 *
 * Order: helpers, the two generic builders, the public builders, the six handlers.
 */
#include <float.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include "widgetkit/wk.h"

/* A 40-byte buffer, the obvious size, would overflow with "%0.3f" from about 1e34 on. The
 * buffer here holds "%0.3f" of any finite double (309 integer digits, sign, point, three
 * decimals, NUL), so a huge value still gets its true text; snprintf bounds it all the same. */
enum { WK_TEXT_SIZE = 320 };

/* GTK 1.x adjustments hold gfloat and GTK 2 ones gdouble: every number entering or leaving an
 * adjustment goes through here, so the kit sees single-precision values only. A finite double
 * beyond the float range gives the largest float, not the infinity that GTK 2 refuses. */
static gfloat wk_single(gdouble x) {
    if (x > FLT_MAX)
        return FLT_MAX;
    if (x < -FLT_MAX)
        return -FLT_MAX;
    return (gfloat)x;
}

/* Truncation toward zero; a slider on a bound beyond the int range (INT_MAX becomes 2^31 as a
 * float) gives the nearest int instead of undefined behaviour. */
static gint wk_truncate(gdouble x) {
    if (x >= (gdouble)INT_MAX)
        return INT_MAX;
    if (x <= (gdouble)INT_MIN)
        return INT_MIN;
    if (x != x)
        return 0;
    return (gint)x;
}

/* strtol with base 0, saturated to the 32-bit range (long is 64 bits here). */
static gint wk_parse_int(const char *text) {
    long v = strtol(text, NULL, 0);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (gint)v;
}

static GtkAdjustment *wk_entry_adjustment(GtkWidget *entry) {
    return GTK_ADJUSTMENT(gtk_object_get_user_data(GTK_OBJECT(entry)));
}

static GtkWidget *wk_adjustment_entry(GtkAdjustment *adjustment) {
    return GTK_WIDGET(gtk_object_get_user_data(GTK_OBJECT(adjustment)));
}

static int wk_in_range(GtkAdjustment *adjustment, gdouble x) {
    return wk_single(adjustment->lower) <= x && x <= wk_single(adjustment->upper);
}

/* A scale handler that rewrote the text of an entry the user is typing into would put its
 * text between two keystrokes: ".7" shown as "0.70" turns the next "5" into 0.57, and Backspace
 * could never shorten "0.10". So a rewrite that typing causes waits until the entry loses the
 * focus; the entry's object data under this key says where that stands. */
static const char WK_REWRITE_KEY[] = "wk-rewrite";
enum { WK_REWRITE_NONE, WK_REWRITE_TYPING, WK_REWRITE_FLOAT, WK_REWRITE_INT };

static int wk_rewrite(GtkWidget *entry) {
    return GPOINTER_TO_INT(gtk_object_get_data(GTK_OBJECT(entry), WK_REWRITE_KEY));
}

static void wk_set_rewrite(GtkWidget *entry, int state) {
    gtk_object_set_data(GTK_OBJECT(entry), WK_REWRITE_KEY, GINT_TO_POINTER(state));
}

/* Whether the rewrite of this kind must wait for the focus to leave; a rewrite that is not
 * caused by typing supersedes one still waiting. */
static int wk_rewrite_waits(GtkWidget *entry, int kind) {
    if (wk_rewrite(entry) == WK_REWRITE_TYPING) {
        wk_set_rewrite(entry, kind);
        return 1;
    }
    wk_set_rewrite(entry, WK_REWRITE_NONE);
    return 0;
}

/* The text echoes the slider; the entry's handler must not parse it back. */
static void wk_show_float(GtkWidget *entry, gpointer bound) {
    char text[WK_TEXT_SIZE];
    snprintf(text, sizeof text, "%0.2f", *(gdouble *)bound);
    gtk_signal_handler_block_by_data(GTK_OBJECT(entry), bound);
    gtk_entry_set_text(GTK_ENTRY(entry), text);
    gtk_signal_handler_unblock_by_data(GTK_OBJECT(entry), bound);
}

/* Not blocked: the entry's handler parses this int back and stops at its change test. */
static void wk_show_int(GtkWidget *entry, gpointer bound) {
    char text[WK_TEXT_SIZE];
    snprintf(text, sizeof text, "%d", *(gint *)bound);
    gtk_entry_set_text(GTK_ENTRY(entry), text);
}

/* Writes the adjustment's value directly, then lets the scale follow; while the entry has the
 * focus the value comes from the user's typing. */
static void wk_adjustment_put(GtkWidget *entry, GtkAdjustment *adjustment, gdouble x) {
    if (gtk_widget_has_focus(entry))
        wk_set_rewrite(entry, WK_REWRITE_TYPING);
    adjustment->value = wk_single(x);
    gtk_signal_emit_by_name(GTK_OBJECT(adjustment), "value_changed");
    if (wk_rewrite(entry) == WK_REWRITE_TYPING)
        wk_set_rewrite(entry, WK_REWRITE_NONE);
}

/* Editing has ended: the entry now shows what the scale handler would have written. */
static gboolean wk_on_scale_entry_focus_out(GtkWidget *entry, GdkEventFocus *event, gpointer data) {
    (void)event;
    int state = wk_rewrite(entry);
    wk_set_rewrite(entry, WK_REWRITE_NONE);
    if (state == WK_REWRITE_FLOAT)
        wk_show_float(entry, data);
    else if (state == WK_REWRITE_INT)
        wk_show_int(entry, data);
    return FALSE;
}

/* ---- Builders ------------------------------------------------------------------------- */

/* The name of a table row: left-aligned, centred vertically, in its cell. */
static void wk_table_label_new(GtkWidget *table, const char *label, gint left, gint right, gint top,
                               gint bottom) {
    GtkWidget *name = gtk_label_new(label);
    gtk_misc_set_alignment(GTK_MISC(name), 0.0, 0.5);
    gtk_table_attach(GTK_TABLE(table), name, left, right, top, bottom, GTK_FILL, GTK_FILL, 0, 0);
    gtk_widget_show(name);
}

void wk_scale_row_new(GtkWidget *table, const char *label, gfloat value, gfloat lower, gfloat upper,
                      gfloat step_increment, gfloat page_increment, gfloat page_size,
                      gpointer bound, const char *text, gint left, gint right, gint top,
                      gint bottom, GtkSignalFunc scale_handler, GtkSignalFunc entry_handler) {
    wk_table_label_new(table, label, left, right, top, bottom);

    GtkWidget *hbox = gtk_hbox_new(FALSE, 5);
    gtk_table_attach(GTK_TABLE(table), hbox, left + 1, right + 1, top, bottom,
                     (GtkAttachOptions)(GTK_EXPAND | GTK_FILL), GTK_FILL, 0, 0);
    gtk_widget_show(hbox);

    GtkObject *adjustment =
        gtk_adjustment_new(value, lower, upper, step_increment, page_increment, page_size);
    /* Connected before the scale exists, so the kit's handler runs before the scale's own. */
    gtk_signal_connect(adjustment, "value_changed", scale_handler, bound);

    GtkWidget *scale = gtk_hscale_new(GTK_ADJUSTMENT(adjustment));
    gtk_widget_set_usize(scale, 140, 0);
    gtk_scale_set_digits(GTK_SCALE(scale), 2);
    gtk_scale_set_draw_value(GTK_SCALE(scale), FALSE);
    gtk_box_pack_start(GTK_BOX(hbox), scale, TRUE, TRUE, 0);
    gtk_widget_show(scale);

    GtkWidget *entry = gtk_entry_new();
    gtk_object_set_user_data(GTK_OBJECT(entry), adjustment);
    gtk_object_set_user_data(adjustment, entry);
    gtk_box_pack_start(GTK_BOX(hbox), entry, FALSE, TRUE, 0);
    gtk_widget_set_usize(entry, 75, 0);
    gtk_entry_set_text(GTK_ENTRY(entry), text);
    /* After the text, so the initial text runs no handler. */
    gtk_signal_connect(GTK_OBJECT(entry), "changed", entry_handler, bound);
    gtk_signal_connect(GTK_OBJECT(entry), "focus_out_event",
                       GTK_SIGNAL_FUNC(wk_on_scale_entry_focus_out), bound);
    gtk_widget_show(entry);
}

void wk_entry_row_new(GtkWidget *box, const char *frame_title, const char *label, gpointer bound,
                      const char *text, GtkSignalFunc entry_handler) {
    GtkWidget *hbox;
    if (frame_title != NULL) {
        GtkWidget *frame = gtk_frame_new(frame_title);
        gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_ETCHED_IN);
        gtk_box_pack_start(GTK_BOX(box), frame, FALSE, TRUE, 0);
        gtk_widget_show(frame);
        hbox = gtk_hbox_new(FALSE, 5);
        gtk_container_add(GTK_CONTAINER(frame), hbox);
    } else {
        hbox = gtk_hbox_new(FALSE, 5);
        gtk_box_pack_start(GTK_BOX(box), hbox, TRUE, TRUE, 0);
    }

    GtkWidget *name = gtk_label_new(label);
    gtk_box_pack_start(GTK_BOX(hbox), name, TRUE, FALSE, 0);
    gtk_widget_show(name);

    GtkWidget *entry = gtk_entry_new();
    gtk_box_pack_start(GTK_BOX(hbox), entry, TRUE, TRUE, 0);
    gtk_widget_set_usize(entry, 75, 0);
    gtk_entry_set_text(GTK_ENTRY(entry), text);
    gtk_signal_connect(GTK_OBJECT(entry), "changed", entry_handler, bound);
    gtk_widget_show(entry);
    gtk_widget_show(hbox);
}

void wk_float_scale_row_new(GtkWidget *table, const char *label, gfloat lower, gfloat upper,
                            gfloat step_increment, gfloat page_increment, gfloat page_size,
                            gint left, gint right, gint top, gint bottom, gdouble *value) {
    char text[WK_TEXT_SIZE];
    snprintf(text, sizeof text, "%0.3f", *value);
    wk_scale_row_new(table, label, wk_single(*value), lower, upper, step_increment, page_increment,
                     page_size, value, text, left, right, top, bottom,
                     GTK_SIGNAL_FUNC(wk_on_float_scale_changed),
                     GTK_SIGNAL_FUNC(wk_on_float_scale_entry_changed));
}

void wk_int_scale_row_new(GtkWidget *table, const char *label, gint lower, gint upper,
                          gint step_increment, gint page_increment, gint page_size, gint left,
                          gint right, gint top, gint bottom, gint *value) {
    char text[WK_TEXT_SIZE];
    snprintf(text, sizeof text, "%d", *value);
    wk_scale_row_new(table, label, wk_single(*value), wk_single(lower), wk_single(upper),
                     wk_single(step_increment), wk_single(page_increment), wk_single(page_size),
                     value, text, left, right, top, bottom,
                     GTK_SIGNAL_FUNC(wk_on_int_scale_changed),
                     GTK_SIGNAL_FUNC(wk_on_int_scale_entry_changed));
}

void wk_float_entry_row_new(GtkWidget *box, const char *frame_title, const char *label,
                            gdouble *value) {
    char text[WK_TEXT_SIZE];
    snprintf(text, sizeof text, "%0.3f", *value);
    wk_entry_row_new(box, frame_title, label, value, text,
                     GTK_SIGNAL_FUNC(wk_on_float_entry_changed));
}

void wk_int_entry_row_new(GtkWidget *box, const char *frame_title, const char *label, gint *value) {
    char text[WK_TEXT_SIZE];
    snprintf(text, sizeof text, "%d", *value);
    wk_entry_row_new(box, frame_title, label, value, text,
                     GTK_SIGNAL_FUNC(wk_on_int_entry_changed));
}

GtkWidget *wk_float_entry_cell_row_new(GtkWidget *table, const char *label, gint left, gint right,
                                       gint top, gint bottom, gdouble *value) {
    char text[WK_TEXT_SIZE];
    snprintf(text, sizeof text, "%0.3f", *value);
    wk_table_label_new(table, label, left, right, top, bottom);

    GtkWidget *entry = gtk_entry_new();
    gtk_table_attach(GTK_TABLE(table), entry, left + 1, right + 1, top, bottom,
                     (GtkAttachOptions)(GTK_EXPAND | GTK_FILL), GTK_FILL, 0, 0);
    gtk_widget_set_usize(entry, 75, 0);
    gtk_entry_set_text(GTK_ENTRY(entry), text);
    gtk_signal_connect(GTK_OBJECT(entry), "changed", GTK_SIGNAL_FUNC(wk_on_float_entry_changed),
                       value);
    gtk_widget_show(entry);
    return entry;
}

/* ---- Handlers ------------------------------------------------------------------------- */

void wk_on_float_scale_changed(GtkAdjustment *adjustment, gpointer data) {
    gdouble *bound = (gdouble *)data;
    gdouble x = wk_single(adjustment->value);
    if (x == *bound)
        return;
    *bound = x;
    GtkWidget *entry = wk_adjustment_entry(adjustment);
    if (!wk_rewrite_waits(entry, WK_REWRITE_FLOAT))
        wk_show_float(entry, data);
    wk_preview_notify();
}

void wk_on_float_scale_entry_changed(GtkWidget *entry, gpointer data) {
    gdouble *bound = (gdouble *)data;
    wk_set_rewrite(entry, WK_REWRITE_NONE); /* the new text supersedes a waiting rewrite */
    gdouble x = atof(gtk_entry_get_text(GTK_ENTRY(entry)));
    if (x == *bound)
        return;
    GtkAdjustment *adjustment = wk_entry_adjustment(entry);
    if (wk_in_range(adjustment, x)) {
        *bound = x;
        wk_adjustment_put(entry, adjustment, x);
    }
    wk_preview_notify();
}

void wk_on_int_scale_changed(GtkAdjustment *adjustment, gpointer data) {
    gint *bound = (gint *)data;
    gint i = wk_truncate(wk_single(adjustment->value));
    if (i == *bound)
        return;
    *bound = i;
    GtkWidget *entry = wk_adjustment_entry(adjustment);
    if (!wk_rewrite_waits(entry, WK_REWRITE_INT))
        wk_show_int(entry, data);
    wk_preview_notify();
}

void wk_on_int_scale_entry_changed(GtkWidget *entry, gpointer data) {
    gint *bound = (gint *)data;
    wk_set_rewrite(entry, WK_REWRITE_NONE);
    gint i = wk_parse_int(gtk_entry_get_text(GTK_ENTRY(entry)));
    if (i == *bound)
        return;
    GtkAdjustment *adjustment = wk_entry_adjustment(entry);
    if (wk_in_range(adjustment, i)) {
        *bound = i;
        wk_adjustment_put(entry, adjustment, i);
    }
    wk_preview_notify();
}

void wk_on_float_entry_changed(GtkWidget *entry, gpointer data) {
    gdouble *bound = (gdouble *)data;
    gdouble x = atof(gtk_entry_get_text(GTK_ENTRY(entry)));
    if (x == *bound)
        return;
    *bound = x;
    wk_preview_notify();
}

void wk_on_int_entry_changed(GtkWidget *entry, gpointer data) {
    gint *bound = (gint *)data;
    gint i = wk_parse_int(gtk_entry_get_text(GTK_ENTRY(entry)));
    if (i == *bound)
        return;
    *bound = i;
    wk_preview_notify();
}
