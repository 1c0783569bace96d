/* The dialog shell: a dialog with "OK" and "Cancel" whose destruction ends the caller's main
 * loop, and a run flag that tells the caller whether "OK" ended it. */
#include "widgetkit/wk.h"

#include "hostlib/host.h"

/* The fake command line handed to the toolkit; the toolkit may keep pointers into it, so it
 * lives until the process ends. */
static int toolkit_argc;
static char **toolkit_argv;

void wk_toolkit_init(const char *name) {
    if (toolkit_argv == NULL) {
        toolkit_argc = 1;
        toolkit_argv = (char **)g_malloc(sizeof *toolkit_argv);
        toolkit_argv[0] = g_strdup(name);
    }
    /* GTK+ 1.x left the locale alone; GTK 2 would switch LC_NUMERIC to the user's and break
     * the kit's number formatting. Asking is only allowed before the first initialisation. */
    if (gdk_display_get_default() == NULL)
        gtk_disable_setlocale();
    gtk_init(&toolkit_argc, &toolkit_argv);
    /* Outside a host connection the path is empty, and GTK 2 would remember "" as a resource
     * file to read again on every theme change. */
    const char *rc = gimp_gtkrc();
    if (rc != NULL && rc[0] != '\0')
        gtk_rc_parse(rc);
}

/* Packed before it is shown; "OK" grabs the default only once it is inside its window. */
static GtkWidget *action_button_add(GtkWidget *dialog, const char *label) {
    GtkWidget *button = gtk_button_new_with_label(label);
    GTK_WIDGET_SET_FLAGS(button, GTK_CAN_DEFAULT);
    gtk_box_pack_start(GTK_BOX(GTK_DIALOG(dialog)->action_area), button, TRUE, TRUE, 0);
    return button;
}

GtkWidget *wk_dialog_new(const char *name, const char *title, int *runp) {
    *runp = 0;
    wk_toolkit_init(name);

    GtkWidget *dialog = gtk_dialog_new();
    gtk_object_set_data(GTK_OBJECT(dialog), "runp", runp);
    gtk_window_set_title(GTK_WINDOW(dialog), title);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_MOUSE);
    gtk_signal_connect(GTK_OBJECT(dialog), "destroy", GTK_SIGNAL_FUNC(wk_on_destroy_quit), NULL);

    GtkWidget *ok = action_button_add(dialog, "OK");
    gtk_signal_connect(GTK_OBJECT(ok), "clicked", GTK_SIGNAL_FUNC(wk_on_ok), dialog);
    gtk_widget_grab_default(ok);
    gtk_widget_show(ok);

    GtkWidget *cancel = action_button_add(dialog, "Cancel");
    gtk_signal_connect_object(GTK_OBJECT(cancel), "clicked", GTK_SIGNAL_FUNC(gtk_widget_destroy),
                              GTK_OBJECT(dialog));
    gtk_widget_show(cancel);

    return dialog;
}

void wk_on_destroy_quit(GtkWidget *widget, gpointer data) {
    (void)widget;
    (void)data;
    gtk_main_quit();
}

static const char WK_OK_CHECK_KEY[] = "wk-ok-check";

void wk_dialog_set_ok_check(GtkWidget *dialog, const WkOkCheck *ok_check) {
    gtk_object_set_data(GTK_OBJECT(dialog), WK_OK_CHECK_KEY, (gpointer)ok_check);
}

void wk_on_ok(GtkWidget *button, gpointer dialog) {
    (void)button;
    const WkOkCheck *ok_check =
        (const WkOkCheck *)gtk_object_get_data(GTK_OBJECT(dialog), WK_OK_CHECK_KEY);
    if (ok_check != NULL && !ok_check->check(GTK_WIDGET(dialog), ok_check->data))
        return;
    int *runp = (int *)gtk_object_get_data(GTK_OBJECT(dialog), "runp");
    *runp = 1;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}
