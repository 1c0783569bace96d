/* The settings dialog of an interactive plug_in_vesk_strict run: the shared rows, with Mode
 * opening on the record's standard, and the two limits below them in one frame. "OK" ends the
 * dialog only when both limits are accepted for the chosen standard; otherwise a line under the
 * limits names the value and the dialog stays open. After "OK" it runs the pass itself;
 * however it ends, the record takes its choices. */
#include <stdlib.h>
#include <string.h>

#include "plugin-strict/vesk_strict.h"
#include "plugin/choice_dialog.h"
#include "widgetkit/wk.h"

/* The limit rows in table order; the entries and the message line are kept on the dialog as
 * object data under these keys, for the OK check. */
enum { N_LIMIT_ROWS = 2 };
static const char *const limit_labels[N_LIMIT_ROWS] = {"Composite", "Chroma"};
static const char *const limit_entry_keys[N_LIMIT_ROWS] = {"vesk-composite-entry",
                                                           "vesk-chroma-entry"};
static const char MESSAGE_KEY[] = "vesk-limit-message";

static double *limit_value(StrictArgs *args, int row) {
    return row == 0 ? &args->composite_ire : &args->chroma_ire;
}

static void add_limit_rows(GtkWidget *dialog, ScanArgs *scan) {
    StrictArgs *args = strict_args_of(scan);
    GtkWidget *vbox = GTK_DIALOG(dialog)->vbox;

    GtkWidget *frame = gtk_frame_new("Limits (IRE)");
    gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_ETCHED_IN);
    gtk_container_set_border_width(GTK_CONTAINER(frame), 5);
    gtk_box_pack_start(GTK_BOX(vbox), frame, FALSE, TRUE, 0);
    gtk_widget_show(frame);

    /* One table, so that the labels share a column and the entries line up. */
    GtkWidget *table = gtk_table_new(N_LIMIT_ROWS, 2, FALSE);
    gtk_container_set_border_width(GTK_CONTAINER(table), 5);
    gtk_table_set_row_spacings(GTK_TABLE(table), 5);
    gtk_table_set_col_spacings(GTK_TABLE(table), 10);
    gtk_container_add(GTK_CONTAINER(frame), table);
    gtk_widget_show(table);

    /* Shown only while it has something to say. */
    GtkWidget *message = gtk_label_new("");
    gtk_misc_set_alignment(GTK_MISC(message), 0.0, 0.5);
    gtk_misc_set_padding(GTK_MISC(message), 5, 0);
    gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
    gtk_box_pack_start(GTK_BOX(vbox), message, FALSE, TRUE, 0);
    gtk_object_set_data(GTK_OBJECT(dialog), MESSAGE_KEY, message);

    for (int row = 0; row < N_LIMIT_ROWS; row++) {
        GtkWidget *entry = wk_float_entry_cell_row_new(table, limit_labels[row], 0, 1, row, row + 1,
                                                       limit_value(args, row));
        gtk_object_set_data(GTK_OBJECT(dialog), limit_entry_keys[row], entry);
        /* A message about a value that the user is now changing no longer holds. */
        gtk_signal_connect_object(GTK_OBJECT(entry), "changed", GTK_SIGNAL_FUNC(gtk_widget_hide),
                                  GTK_OBJECT(message));
    }
}

/* The entry's value is what atof reads from its text, and atof reads "abc" as 0 and "60x" as
 * 60: only a text that is one number, between blanks, is taken as that number. */
static int whole_number(const char *text) {
    char *end;
    strtod(text, &end);
    if (end == text)
        return 0;
    return end[strspn(end, " \t\n")] == '\0';
}

/* The line that names the first refused limit; a long text is cut short, between characters
 * (the entry's text is UTF-8). */
enum { SHOWN_CHARACTERS = 24 };
static void show_refusal(GtkWidget *message, const char *label, const char *text, int number,
                         int32_t standard) {
    char *shown = g_strstrip(g_strdup(text));
    const char *more = "";
    if (g_utf8_strlen(shown, -1) > SHOWN_CHARACTERS) {
        *g_utf8_offset_to_pointer(shown, SHOWN_CHARACTERS) = '\0';
        more = "...";
    }
    const char *quote = number ? "" : "\"";
    char *line = g_strdup_printf(
        "%s %s%s%s%s %s; a limit is above %g (the %s pedestal) and at most %g IRE", label, quote,
        shown, more, quote, number ? "is out of range" : "is not a number",
        strict_pedestal_ire(standard), standard_names(standard)->title, STRICT_LIMIT_MAX_IRE);
    gtk_label_set_text(GTK_LABEL(message), line);
    gtk_widget_show(message);
    g_free(line);
    g_free(shown);
}

/* The same rule as a run's parameters meet, for the standard now chosen in the dialog. */
static int limits_ok(GtkWidget *dialog, ScanArgs *scan) {
    StrictArgs *args = strict_args_of(scan);
    GtkWidget *message = GTK_WIDGET(gtk_object_get_data(GTK_OBJECT(dialog), MESSAGE_KEY));
    for (int row = 0; row < N_LIMIT_ROWS; row++) {
        GtkWidget *entry =
            GTK_WIDGET(gtk_object_get_data(GTK_OBJECT(dialog), limit_entry_keys[row]));
        const char *text = gtk_entry_get_text(GTK_ENTRY(entry));
        int number = whole_number(text);
        if (!number || !strict_limit_valid(args->scan.mode, *limit_value(args, row))) {
            show_refusal(message, limit_labels[row], text, number, args->scan.mode);
            return 0;
        }
    }
    gtk_widget_hide(message);
    return 1;
}

int strict_dialog(StrictArgs *args) {
    static const ChoiceDialog dialog = {
        "vesk-strict", STRICT_PLUG_IN_NAME, "Vesk Strict", 1, add_limit_rows, limits_ok};
    if (choice_dialog_run(&dialog, &args->scan) && strict_args_valid(args))
        return strict_scan_image(args);
    return -1;
}
