/* The settings dialog of an interactive plug_in_vesk_strict run: the shared rows, with Mode
 * opening on the record's standard, and the two limits below them. After "OK" it runs the pass
 * itself when the limits are accepted; however it ends, the record takes its choices. */
#include "plugin-strict/vesk_strict.h"
#include "plugin/choice_dialog.h"
#include "widgetkit/wk.h"

static void add_limit_rows(GtkWidget *dialog, ScanArgs *scan) {
    StrictArgs *args = strict_args_of(scan);
    wk_float_entry_row_new(GTK_DIALOG(dialog)->vbox, "Limits (IRE)", "Composite",
                           &args->composite_ire);
    wk_float_entry_row_new(GTK_DIALOG(dialog)->vbox, NULL, "Chroma", &args->chroma_ire);
}

int strict_dialog(StrictArgs *args) {
    static const ChoiceDialog dialog = {"vesk-strict", STRICT_PLUG_IN_NAME, "Vesk Strict", 1,
                                        add_limit_rows};
    if (choice_dialog_run(&dialog, &args->scan) && strict_args_valid(args))
        return strict_scan_image(args);
    return -1;
}
