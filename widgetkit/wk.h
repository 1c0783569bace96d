/* The widget kit: dialog-building helpers over GTK, with values bound to caller-owned
 * variables.
 *
 * Every widget keeps the address of a variable that its caller owns and writes through it on
 * every change; the caller keeps that variable alive as long as the widgets exist. Value
 * handlers end with the preview notification: when wk_do_preview is non-zero and
 * wk_preview_hook is set, the hook is called with 0. Kit records are never freed.
 * Everything runs on the thread of the GTK main loop.
 */
#ifndef VESK_WIDGETKIT_WK_H
#define VESK_WIDGETKIT_WK_H

#include <gtk/gtk.h>

#include "hostlib/host.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Shared state ---------------------------------------------------------------------- */

/* Non-zero: value changes redraw the preview at once. Starts at 1. */
extern int wk_do_preview;
/* The preview's redraw function; null until a preview pane is built. */
extern void (*wk_preview_hook)(int);
/* The preview notification with which value handlers end. */
void wk_preview_notify(void);

/* ---- Dialog shell ---------------------------------------------------------------------- */

/* Initialises the toolkit with a one-argument command line naming the program, then parses
 * the host's resource file. The command line is allocated once and kept for the life of the
 * process; a toolkit that is already initialised is left as it is. */
void wk_toolkit_init(const char *name);

/* A dialog with "OK" and "Cancel" in its action area, built but not shown. Sets *runp to 0 and
 * keeps runp on the dialog (object data "runp"); only "OK" sets it to 1. Any way the dialog is
 * destroyed ends the caller's gtk_main, so *runp must stay valid until then. The caller packs
 * its content into GTK_DIALOG(dialog)->vbox. Initialises the toolkit with name as the program
 * name; a toolkit that is already initialised is left as it is. */
GtkWidget *wk_dialog_new(const char *name, const char *title, int *runp);
/* "destroy" handler: ends the innermost gtk_main. */
void wk_on_destroy_quit(GtkWidget *widget, gpointer data);
/* "clicked" handler of "OK", with the dialog as data: sets the run flag, destroys the dialog;
 * with an OK check on the dialog that refuses, does neither and leaves the dialog open. */
void wk_on_ok(GtkWidget *button, gpointer dialog);

/* What "OK" asks before it ends a dialog: check, called with the dialog and data, returns
 * non-zero to let the dialog end. The record is the caller's and must outlive the dialog. */
typedef struct {
    int (*check)(GtkWidget *dialog, gpointer data);
    gpointer data;
} WkOkCheck;
/* Makes "OK" of a dialog from wk_dialog_new ask ok_check (object data "wk-ok-check"); a
 * dialog without one ends on every "OK". */
void wk_dialog_set_ok_check(GtkWidget *dialog, const WkOkCheck *ok_check);

/* ---- Choice widgets -------------------------------------------------------------------- */

/* One item of a radio group; a list ends with a null label. On input a non-zero selected asks
 * for the item to start on; while the buttons exist it follows its button, 1 on and 0 off. */
typedef struct {
    const char *label;
    int selected;
} WkChoice;

/* One item of a value radio group; a list ends with a null label. The bound int receives the
 * value of the item whose button is switched on. */
typedef struct {
    const char *label;
    int value;
} WkValueChoice;

/* A check button bound to *value (non-zero shows on; each toggle writes 1 or 0), inside a
 * frame when frame_label is not null. Returns the frame, or box itself without a frame. */
GtkWidget *wk_toggle_new(GtkWidget *box, const char *frame_label, const char *label, int *value);
/* One radio button per item, each bound to its item's selected flag, in a framed box when
 * frame_label is not null. Returns the radio group; null for an empty list. */
GSList *wk_radio_group_new(GtkWidget *box, const char *frame_label, WkChoice *choices);
/* Adds a radio button to group (null starts a new one), bound to *selectedp, packed into box;
 * returns the group including it. */
GSList *wk_radio_button_add(GSList *group, GtkWidget *box, const char *label, int *selectedp,
                            int active);
/* Index of the first item with a non-zero selected flag; 0 when there is none. */
int wk_radio_index(const WkChoice *choices);
/* One radio button per item; the one whose value equals *value starts on, and switching a
 * button on writes its value into *value. Returns the radio group; null for an empty list. */
GSList *wk_value_radio_group_new(GtkWidget *box, const char *frame_label, WkValueChoice *choices,
                                 int *value);
/* "toggled" handler: stores the button's state, 1 or 0, into the int at data; notifies. */
void wk_on_toggled(GtkWidget *widget, gpointer data);
/* "toggled" handler of a value radio button: when it comes on, stores its "Radio_ID" value
 * into the int at data and notifies; going off does nothing. */
void wk_on_value_radio_toggled(GtkWidget *widget, gpointer data);

/* ---- Numeric rows ---------------------------------------------------------------------- */

/* Scale rows: a left-aligned label in the table cell (left, right, top, bottom) and, one
 * column to its right, a horizontal scale and an entry driving one adjustment. Entry rows: a
 * label and an entry in a horizontal box packed into `box`, inside a frame when `frame_title`
 * is not null (the empty string included). The bound variable is read for the initial text and
 * slider position and written on every change; it must outlive the row's widgets. Adjustment
 * numbers are single precision: everything entering or leaving an adjustment is rounded to
 * float. The entry's and the adjustment's object user data link the two; they belong to the
 * row. While the user types into a scale row's entry, the row's own rewrite of the text (a
 * typed number that the adjustment cannot hold exactly) waits until the entry loses the focus.
 * The builders allocate no record; only the cell row below returns anything. */
void wk_float_scale_row_new(GtkWidget *table, const char *label, gfloat lower, gfloat upper,
                            gfloat step_increment, gfloat page_increment, gfloat page_size,
                            gint left, gint right, gint top, gint bottom, gdouble *value);
void wk_int_scale_row_new(GtkWidget *table, const char *label, gint lower, gint upper,
                          gint step_increment, gint page_increment, gint page_size, gint left,
                          gint right, gint top, gint bottom, gint *value);
void wk_float_entry_row_new(GtkWidget *box, const char *frame_title, const char *label,
                            gdouble *value);
void wk_int_entry_row_new(GtkWidget *box, const char *frame_title, const char *label, gint *value);
/* An entry row in table cells, so that the rows of one table line up: the label, left-aligned,
 * in the cell (left, right, top, bottom) and the entry one column to its right, writing the
 * bound double as a float entry row does. Returns the entry, which belongs to the table. */
GtkWidget *wk_float_entry_cell_row_new(GtkWidget *table, const char *label, gint left, gint right,
                                       gint top, gint bottom, gdouble *value);

/* The generic builders behind the four above; `text` is the entry's initial text, and the
 * handlers are connected with `value` as their user data. */
void wk_scale_row_new(GtkWidget *table, const char *label, gfloat value, gfloat lower, gfloat upper,
                      gfloat step_increment, gfloat page_increment, gfloat page_size,
                      gpointer bound, const char *text, gint left, gint right, gint top,
                      gint bottom, GtkSignalFunc scale_handler, GtkSignalFunc entry_handler);
void wk_entry_row_new(GtkWidget *box, const char *frame_title, const char *label, gpointer bound,
                      const char *text, GtkSignalFunc entry_handler);

/* Handlers: user data is the bound variable's address (gdouble * or gint *). Each returns at
 * once when the value equals the bound one, else ends with the preview notification. */
void wk_on_float_scale_changed(GtkAdjustment *adjustment, gpointer data);
void wk_on_float_scale_entry_changed(GtkWidget *entry, gpointer data);
void wk_on_int_scale_changed(GtkAdjustment *adjustment, gpointer data);
void wk_on_int_scale_entry_changed(GtkWidget *entry, gpointer data);
void wk_on_float_entry_changed(GtkWidget *entry, gpointer data);
void wk_on_int_entry_changed(GtkWidget *entry, gpointer data);

/* ---- Colour button --------------------------------------------------------------------- */

/* One record per colour button, from g_malloc, never freed. `color` (3 doubles, 4 with
 * `opacity`) and `title` are borrowed and must outlive the button. `saved` holds the colour as
 * it stood when the dialog was opened. `dialog` is the open colour-selection dialog or null;
 * `swatch` is the 30x30 GtkPreview inside the button, or null once it has been destroyed with
 * its container (a dialog still open then keeps working but paints nothing). Closing the
 * dialog from its window frame or with Escape restores the saved colour, as Cancel does. */
typedef struct {
    gdouble *color;
    gdouble saved[4];
    gint opacity;
    const char *title;
    GtkWidget *dialog;
    GtkWidget *swatch;
} WkColorButton;

/* Builds the button with its swatch, packs it at the start of `box`, shows it. */
WkColorButton *wk_color_button_new(GtkWidget *box, const char *title, gdouble *color, gint opacity);
/* Paints the 30x30 preview from color[0..2] (component x 255.999, truncated); null: nothing. */
void wk_color_swatch_paint(GtkWidget *swatch, const gdouble *color);

/* Handlers; user data is the record, except for wk_on_destroy_clear, whose user data is the
 * address of a GtkWidget * field that it sets to null. */
void wk_on_color_button_clicked(GtkWidget *button, gpointer data);
void wk_on_color_changed(GtkWidget *colorsel, gpointer data);
void wk_on_color_ok(GtkWidget *button, gpointer data);
void wk_on_color_cancel(GtkWidget *button, gpointer data);
void wk_on_destroy_clear(GtkWidget *widget, gpointer data);

/* ---- Preview pane and thumbnails ------------------------------------------------------- */

/* A small RGB copy of a drawable, 100 pixels on its longer side, by nearest-neighbour
 * sampling. The record and its pixels come from malloc and belong to the caller; the kit
 * frees neither. */
typedef struct {
    int width;
    int height;
    int bpp;             /* bytes per thumbnail pixel: always 3, red, green, blue */
    double scale;        /* source pixels per thumbnail pixel: the longer side x 0.01 */
    unsigned char *data; /* width x height x 3 bytes, rows top to bottom without gaps */
} WkThumbnail;

/* The record with width, height and scale worked out from the drawable's size; data is null
 * and no pixel is read. A 0 x 0 drawable gives 0 x 0 with scale 0. Null when the record
 * cannot be allocated. */
WkThumbnail *wk_thumbnail_new(GDrawable *drawable);
/* A thumbnail with its pixels, read through a read-only pixel region, one whole source row per
 * thumbnail row and no other. With 1 or 2 bytes per pixel the channels repeat (grey, grey, grey
 * or grey, alpha, grey); a fourth channel is dropped. A side shorter than 1 thumbnail pixel
 * gives an empty thumbnail. Null when memory runs out; nothing is left allocated then. */
WkThumbnail *wk_thumbnail_from_drawable(GDrawable *drawable);
/* Packs a framed colour preview of the thumbnail's width x height and a "Do Preview" check
 * button, bound to wk_do_preview, at the start of `box`, after taking the host's display
 * settings. Makes `hook` (null allowed) the kit's wk_preview_hook and calls nothing. The caller
 * draws into the returned GtkPreview. */
GtkWidget *wk_preview_new(GtkWidget *box, WkThumbnail *thumbnail, void (*hook)(int));

#ifdef __cplusplus
}
#endif

#endif
