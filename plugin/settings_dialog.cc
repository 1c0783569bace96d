/* The settings dialog arrives with the widget kit; until then an interactive run is refused. */
#include "plugin/vesk.h"

int settings_dialog(ScanArgs *args) {
    (void)args;
    return -1;
}
