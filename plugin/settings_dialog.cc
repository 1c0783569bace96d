/* The settings dialog of an interactive plug_in_vesk run: the shared rows (video standard,
 * action, "Create New Layer"), with Mode always opening on NTSC. After "OK" it runs the image
 * pass itself; however it ends, the record takes its choices. */
#include "plugin/choice_dialog.h"
#include "plugin/vesk.h"

int settings_dialog(ScanArgs *args) {
    static const ChoiceDialog dialog = {"vesk", PLUG_IN_NAME, "Vesk", 0, NULL, NULL};
    if (choice_dialog_run(&dialog, args))
        return scan_image(args);
    return -1;
}
