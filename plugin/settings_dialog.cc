/* The settings dialog of an interactive run: video standard, action and "Create New Layer".
 * After "OK" it runs the image pass itself; however it ends, the record takes its choices. */
#include "plugin/vesk.h"
#include "widgetkit/wk.h"

int settings_dialog(ScanArgs *args) {
    /* The index of each item is the code it stands for. */
    WkChoice mode_choices[] = {{"NTSC", 1}, {"PAL", 0}, {NULL, 0}};
    WkChoice action_choices[] = {
        {"Reduce Luminance", 0}, {"Reduce Saturation", 0}, {"Blacken (flag)", 0}, {NULL, 0}};
    int run;

    /* An action the list does not hold marks nothing, which leaves the first item on. */
    if (args->action >= 0 && args->action < N_ACTIONS)
        action_choices[args->action].selected = 1;

    wk_toolkit_init("vesk");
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
