/* The dialog rows both procedures' settings dialogs are made of, and the dialog's main loop. */
#include "plugin/choice_dialog.h"

#include "widgetkit/wk.h"

/* A code the list does not hold marks nothing, which leaves the first item on. */
static void mark_choice(WkChoice *choices, int n_choices, int32_t code) {
    if (code >= 0 && code < n_choices)
        choices[code].selected = 1;
}

/* What the OK check of a dialog with ok_allowed works on; a local of choice_dialog_run. */
typedef struct {
    const ChoiceDialog *dialog;
    ScanArgs *args;
    const WkChoice *mode_choices;
    const WkChoice *action_choices;
} ChoiceRun;

static void take_choices(ScanArgs *args, const WkChoice *mode_choices,
                         const WkChoice *action_choices) {
    args->mode = wk_radio_index(mode_choices);
    args->action = wk_radio_index(action_choices);
}

static int ok_check(GtkWidget *dialog, gpointer data) {
    const ChoiceRun *r = (const ChoiceRun *)data;
    take_choices(r->args, r->mode_choices, r->action_choices);
    return r->dialog->ok_allowed(dialog, r->args);
}

int choice_dialog_run(const ChoiceDialog *d, ScanArgs *args) {
    /* The index of each item is the code it stands for. The lists outlive every widget that
     * writes into them: the main loop runs here. */
    WkChoice mode_choices[] = {{"NTSC", 0}, {"PAL", 0}, {NULL, 0}};
    WkChoice action_choices[] = {
        {"Reduce Luminance", 0}, {"Reduce Saturation", 0}, {"Blacken (flag)", 0}, {NULL, 0}};
    int run;

    mark_choice(mode_choices, N_STANDARDS, d->mode_from_record ? args->mode : STANDARD_NTSC);
    mark_choice(action_choices, N_ACTIONS, args->action);

    wk_toolkit_init(d->program);
    GtkWidget *dialog = wk_dialog_new(d->name, d->title, &run);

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
    if (d->more_rows != NULL)
        d->more_rows(dialog, args);
    const ChoiceRun choice_run = {d, args, mode_choices, action_choices};
    const WkOkCheck check = {ok_check, (gpointer)&choice_run};
    if (d->ok_allowed != NULL)
        wk_dialog_set_ok_check(dialog, &check);

    gtk_widget_show(dialog);
    gtk_main();
    gdk_flush();

    take_choices(args, mode_choices, action_choices);
    return run != 0;
}
