/* The dialog rows that the settings dialogs of plug_in_vesk and plug_in_vesk_strict share:
 * "Create New Layer" above the "Mode" frame, the "Action" frame to their right, in a dialog with
 * OK and Cancel. A dialog may add rows of its own below them. The widgets write into the
 * caller's record, which must outlive the call; the choice lists are the call's own. */
#ifndef VESK_PLUGIN_CHOICE_DIALOG_H
#define VESK_PLUGIN_CHOICE_DIALOG_H

#include <gtk/gtk.h>

#include "plugin/vesk_procedure.h"

typedef struct {
    const char *program; /* the toolkit's one argument */
    const char *name;    /* the dialog's name: the procedure's */
    const char *title;
    /* 0: the Mode group opens on NTSC whatever the record holds; 1: on the record's mode. */
    int mode_from_record;
    /* Packs further rows into the dialog, bound to the record that starts with args; null for
     * none. */
    void (*more_rows)(GtkWidget *dialog, ScanArgs *args);
    /* Asked on "OK", with the record's mode and action already the dialog's: non-zero lets the
     * dialog end, 0 keeps it open. Null: every "OK" ends it. */
    int (*ok_allowed)(GtkWidget *dialog, ScanArgs *args);
} ChoiceDialog;

/* Shows the dialog and returns when it has gone: 1 after OK, 0 after Cancel or a close by the
 * window manager. The check box writes args->new_layerp at once; however the dialog ended, the
 * final Mode and Action are then written to args->mode and args->action. The Action group opens
 * on args->action (on its first item for a value that is no action code). */
int choice_dialog_run(const ChoiceDialog *dialog, ScanArgs *args);

#endif
