/* The settings dialog of an interactive run: video standard, action and "Create New Layer".
 * After "OK" it runs the image pass itself; however it ends, the record takes its choices. */
#include "plugin/vesk.h"
#include "widgetkit/wk.h"

/* The fake command line handed to the toolkit; the toolkit may keep pointers into it, so it
 * lives until the process ends. */
static int toolkit_argc;
static char **toolkit_argv;

static void toolkit_init(void) {
    if (toolkit_argv == NULL) {
        toolkit_argc = 1;
        toolkit_argv = (char **)g_malloc(sizeof *toolkit_argv);
        toolkit_argv[0] = g_strdup("vesk");
    }
    /* GTK 2 would otherwise switch to the user's locale, which GTK+ 1.x left alone. */
    if (gdk_display_get_default() == NULL)
        gtk_disable_setlocale();
    gtk_init(&toolkit_argc, &toolkit_argv);
    /* Outside a host connection the path is empty; GTK 2 would keep "" as a resource file. */
    const char *rc = gimp_gtkrc();
    if (rc != NULL && rc[0] != '\0')
        gtk_rc_parse(rc);
}

int settings_dialog(ScanArgs *args) {
    /* The index of each item is the code it stands for. */
    WkChoice mode_choices[] = {{"NTSC", 1}, {"PAL", 0}, {NULL, 0}};
    WkChoice action_choices[] = {
        {"Reduce Luminance", 0}, {"Reduce Saturation", 0}, {"Blacken (flag)", 0}, {NULL, 0}};
    int run;

    /* An action the list does not hold marks nothing, which leaves the first item on. */
    if (args->action >= ACTION_REDUCE_LUMINANCE && args->action <= ACTION_BLACKEN)
        action_choices[args->action].selected = 1;

    toolkit_init();
    GtkWidget *dialog = wk_dialog_new(PLUG_IN_NAME, "Vesk", &run);

    GtkWidget *hbox = gtk_hbox_new(FALSE, 5);
    gtk_container_set_border_width(GTK_CONTAINER(hbox), 5);
    gtk_box_pack_start(GTK_BOX(GTK_DIALOG(dialog)->vbox), hbox, TRUE, TRUE, 0);
    gtk_widget_show(hbox);

    GtkWidget *vbox = gtk_vbox_new(FALSE, 5);
    gtk_box_pack_start(GTK_BOX(hbox), vbox, TRUE, TRUE, 0);
    gtk_widget_show(vbox);

    wk_toggle_new(vbox, NULL, "Create New Layer", &args->new_layerp);
    wk_radio_group_new(vbox, "Mode", mode_choices);
    wk_radio_group_new(hbox, "Action", action_choices);

    gtk_widget_show(dialog);
    gtk_main();
    gdk_flush();

    args->mode = wk_radio_index(mode_choices);
    args->action = wk_radio_index(action_choices);

    if (run)
        return scan_image(args);
    return -1;
}
