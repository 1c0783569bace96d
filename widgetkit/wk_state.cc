/* The state that all widgets of the kit share. */
#include "widgetkit/wk.h"

int wk_do_preview = 1;
void (*wk_preview_hook)(int) = NULL;

void wk_preview_notify(void) {
    if (wk_do_preview && wk_preview_hook != NULL)
        wk_preview_hook(0);
}
