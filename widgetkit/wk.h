/* The widget kit: dialog-building helpers over GTK, with values bound to caller-owned
 * variables.
 *
 * Every widget keeps the address of a variable that its caller owns and writes through it on
 * every change; the caller keeps that variable alive as long as the widgets exist. Value
 * handlers end with the preview notification: when wk_do_preview is non-zero and
 * wk_preview_hook is set, the hook is called with 0. Kit records are never freed.
 * Everything runs on the thread of the GTK main loop.
 */
#ifndef VESK_WIDGETKIT_WK_H
#define VESK_WIDGETKIT_WK_H

#include <gtk/gtk.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Shared state ---------------------------------------------------------------------- */

/* Non-zero: value changes redraw the preview at once. Starts at 1. */
extern int wk_do_preview;
/* The preview's redraw function; null until a preview pane is built. */
extern void (*wk_preview_hook)(int);
/* The preview notification with which value handlers end. */
void wk_preview_notify(void);

/* ---- Dialog shell ---------------------------------------------------------------------- */

/* ---- Choice widgets -------------------------------------------------------------------- */

/* ---- Numeric rows ---------------------------------------------------------------------- */

/* ---- Colour button --------------------------------------------------------------------- */

/* ---- Preview pane and thumbnails ------------------------------------------------------- */

#ifdef __cplusplus
}
#endif

#endif
