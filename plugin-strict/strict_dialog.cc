/* The settings dialog of an interactive strict run: plug_in_vesk's choices and the two limits.
 * After "OK" it runs the pass itself when the limits are accepted; however it ends, the record
 * takes its choices. */
#include "plugin-strict/vesk_strict.h"
#include "widgetkit/wk.h"

int strict_dialog(StrictArgs *args) {
    /* The index of each item is the code it stands for. */
    WkChoice mode_choices[] = {{"NTSC", 0}, {"PAL", 0}, {NULL, 0}};
    WkChoice action_choices[] = {
        {"Reduce Luminance", 0}, {"Reduce Saturation", 0}, {"Blacken (flag)", 0}, {NULL, 0}};
    int run;

    /* A code the list does not hold marks nothing, which leaves the first item on. */
    if (args->scan.mode >= 0 && args->scan.mode < N_STANDARDS)
        mode_choices[args->scan.mode].selected = 1;
    if (args->scan.action >= 0 && args->scan.action < N_ACTIONS)
        action_choices[args->scan.action].selected = 1;

    wk_toolkit_init("vesk-strict");
    GtkWidget *dialog = wk_dialog_new(STRICT_PLUG_IN_NAME, "Vesk Strict", &run);

    GtkWidget *hbox = gtk_hbox_new(FALSE, 5);
    gtk_container_set_border_width(GTK_CONTAINER(hbox), 5);
    gtk_box_pack_start(GTK_BOX(GTK_DIALOG(dialog)->vbox), hbox, TRUE, TRUE, 0);
    gtk_widget_show(hbox);

    GtkWidget *vbox = gtk_vbox_new(FALSE, 5);
    gtk_box_pack_start(GTK_BOX(hbox), vbox, TRUE, TRUE, 0);
    gtk_widget_show(vbox);

    wk_toggle_new(vbox, NULL, "Create New Layer", &args->scan.new_layerp);
    wk_radio_group_new(vbox, "Mode", mode_choices);
    wk_radio_group_new(hbox, "Action", action_choices);
    wk_float_entry_row_new(GTK_DIALOG(dialog)->vbox, "Limits (IRE)", "Composite",
                           &args->composite_ire);
    wk_float_entry_row_new(GTK_DIALOG(dialog)->vbox, NULL, "Chroma", &args->chroma_ire);

    gtk_widget_show(dialog);
    gtk_main();
    gdk_flush();

    args->scan.mode = wk_radio_index(mode_choices);
    args->scan.action = wk_radio_index(action_choices);

    if (run && strict_args_valid(args))
        return strict_scan_image(args);
    return -1;
}
