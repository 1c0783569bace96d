/* A plug-in for the preview tests: builds the kit's thumbnail of the drawable it is given and
 * hands it back to the host.
 *
 * Procedures (parameters: run mode, image, drawable):
 *   "thumbnail" returns the status, the thumbnail's width, height and scale, and a new RGB
 *               layer on top of the image holding its pixels (-1 when the thumbnail is empty);
 *   "pane"      builds a preview pane for that thumbnail in an unshown window and returns the
 *               status and the gamma that the toolkit's previews took up.
 */
#include <stdlib.h>
#include <string.h>

#include "hostlib/host.h"
#include "widgetkit/wk.h"

static GParam return_values[5];

static int32_t thumbnail_layer(int32_t image, const WkThumbnail *t) {
    if (t->width <= 0 || t->height <= 0)
        return -1;
    int32_t layer = gimp_layer_new(image, "thumbnail", (unsigned)t->width, (unsigned)t->height,
                                   RGB_IMAGE, 100, NORMAL_MODE);
    gimp_image_add_layer(image, layer, 0);
    GPixelRgn region;
    GDrawable *drawable = gimp_drawable_get(layer);
    gimp_pixel_rgn_init(&region, drawable, 0, 0, t->width, t->height, TRUE, FALSE);
    gimp_pixel_rgn_set_rect(&region, t->data, 0, 0, t->width, t->height);
    return layer;
}

static void run_thumbnail(int32_t image, GDrawable *drawable) {
    WkThumbnail *t = wk_thumbnail_from_drawable(drawable);
    return_values[1].type = PARAM_INT32;
    return_values[1].data.d_int32 = t->width;
    return_values[2].type = PARAM_INT32;
    return_values[2].data.d_int32 = t->height;
    return_values[3].type = PARAM_FLOAT;
    return_values[3].data.d_float = t->scale;
    return_values[4].type = PARAM_LAYER;
    return_values[4].data.d_layer = thumbnail_layer(image, t);
    /* The caller owns the thumbnail; freeing it keeps leak checkers quiet. */
    free(t->data);
    free(t);
}

static void run_pane(GDrawable *drawable) {
    wk_toolkit_init("thumbnail_plugin");
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget *box = gtk_vbox_new(FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    WkThumbnail *t = wk_thumbnail_new(drawable);
    wk_preview_new(box, t, NULL);
    free(t);
    return_values[1].type = PARAM_FLOAT;
    return_values[1].data.d_float = gtk_preview_get_info()->gamma;
    gtk_widget_destroy(window);
}

static void run(char *name, int nparams, GParam *params, int *nreturn_vals, GParam **return_vals) {
    *return_vals = return_values;
    *nreturn_vals = 1;
    return_values[0].type = PARAM_STATUS;
    return_values[0].data.d_status = STATUS_CALLING_ERROR;
    if (nparams != 3)
        return;
    int32_t image = params[1].data.d_image;
    GDrawable *drawable = gimp_drawable_get(params[2].data.d_drawable);
    if (strcmp(name, "thumbnail") == 0) {
        run_thumbnail(image, drawable);
        *nreturn_vals = 5;
    } else if (strcmp(name, "pane") == 0) {
        run_pane(drawable);
        *nreturn_vals = 2;
    } else {
        return;
    }
    return_values[0].data.d_status = STATUS_SUCCESS;
}

GPlugInInfo PLUG_IN_INFO = {NULL, NULL, NULL, run};

int main(int argc, char *argv[]) {
    return gimp_main(argc, argv);
}
