/* Preview pane and thumbnails: a small nearest-neighbour copy of a drawable, and a framed
 * colour preview with a "Do Preview" switch whose redraw function becomes the kit's hook.
 *
 * The sizes are double arithmetic with the factor 0.01 (not a division by 100) and truncation
 * toward zero, so a 7x7 drawable gives 99x100 and a 35x7 one 100x19: a "tidier" formula
 * would change the sizes that callers lay their dialogs out for. */
#include "widgetkit/wk.h"

#include <stdlib.h>

enum { WK_THUMBNAIL_SIDE = 100 };

WkThumbnail *wk_thumbnail_new(GDrawable *drawable) {
    WkThumbnail *t = (WkThumbnail *)malloc(sizeof *t);
    if (t == NULL)
        return NULL;
    double w = drawable->width, h = drawable->height;
    if (w > h) {
        t->width = WK_THUMBNAIL_SIDE;
        t->scale = w * 0.01;
        t->height = (int)(h / t->scale);
    } else if (h > 0) {
        t->height = WK_THUMBNAIL_SIDE;
        t->scale = h * 0.01;
        t->width = (int)(w / t->scale);
    } else {
        /* No pixels (a drawable the host would not describe): no scale to divide by. */
        t->width = 0;
        t->height = 0;
        t->scale = 0;
    }
    t->bpp = 3;
    t->data = NULL;
    return t;
}

/* One thumbnail row from one whole source row; channel j of a pixel takes source channel
 * j mod bpp, which repeats grey and drops a fourth channel. */
static void sample_row(unsigned char *out, const unsigned char *row, int width, double scale,
                       unsigned bpp) {
    for (int x = 0; x < width; x++) {
        const unsigned char *src = row + (size_t)(x * scale) * bpp;
        for (unsigned j = 0; j < 3; j++)
            *out++ = src[j % bpp];
    }
}

WkThumbnail *wk_thumbnail_from_drawable(GDrawable *drawable) {
    WkThumbnail *t = wk_thumbnail_new(drawable);
    if (t == NULL)
        return NULL;

    GPixelRgn region;
    gimp_pixel_rgn_init(&region, drawable, 0, 0, (int)drawable->width, (int)drawable->height, FALSE,
                        FALSE);

    size_t row_bytes = (size_t)drawable->width * drawable->bpp;
    size_t data_bytes = (size_t)t->width * t->height * 3;
    unsigned char *row = (unsigned char *)malloc(row_bytes);
    t->data = (unsigned char *)malloc(data_bytes);
    /* An empty thumbnail (100x0) may get a null buffer from malloc(0); that is no failure. */
    if ((row == NULL && row_bytes > 0) || (t->data == NULL && data_bytes > 0)) {
        free(row);
        free(t->data);
        free(t);
        return NULL;
    }

    for (int y = 0; y < t->height; y++) {
        gimp_pixel_rgn_get_row(&region, row, 0, (int)(y * t->scale), (int)drawable->width);
        sample_row(t->data + (size_t)y * t->width * 3, row, t->width, t->scale, drawable->bpp);
    }
    free(row);
    return t;
}

/* The host decides gamma and colour cube; GTK takes them only for previews made afterwards. */
static void take_display_settings(void) {
    gtk_preview_set_gamma(gimp_gamma());
    gtk_preview_set_install_cmap(gimp_install_cmap());
    unsigned char *cube = gimp_color_cube();
    gtk_preview_set_color_cube(cube[0], cube[1], cube[2], cube[3]);
    gtk_widget_set_default_visual(gtk_preview_get_visual());
    gtk_widget_set_default_colormap(gtk_preview_get_cmap());
}

GtkWidget *wk_preview_new(GtkWidget *box, WkThumbnail *thumbnail, void (*hook)(int)) {
    take_display_settings();

    GtkWidget *frame = gtk_frame_new("Preview");
    gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_ETCHED_IN);
    gtk_box_pack_start(GTK_BOX(box), frame, FALSE, FALSE, 0);
    gtk_widget_show(frame);

    GtkWidget *vbox = gtk_vbox_new(FALSE, 2);
    gtk_container_set_border_width(GTK_CONTAINER(vbox), 2);
    gtk_container_add(GTK_CONTAINER(frame), vbox);
    gtk_widget_show(vbox);

    GtkWidget *inner = gtk_frame_new(NULL);
    gtk_frame_set_shadow_type(GTK_FRAME(inner), GTK_SHADOW_IN);
    gtk_container_set_border_width(GTK_CONTAINER(inner), 3);
    gtk_box_pack_start(GTK_BOX(vbox), inner, FALSE, FALSE, 0);
    gtk_widget_show(inner);

    GtkWidget *preview = gtk_preview_new(GTK_PREVIEW_COLOR);
    gtk_preview_size(GTK_PREVIEW(preview), thumbnail->width, thumbnail->height);
    gtk_container_add(GTK_CONTAINER(inner), preview);
    gtk_widget_show(preview);

    wk_preview_hook = hook;

    /* The first state is set before the handler is connected, so building writes nothing. */
    GtkWidget *button = gtk_check_button_new_with_label("Do Preview");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), wk_do_preview != 0);
    gtk_signal_connect(GTK_OBJECT(button), "toggled", GTK_SIGNAL_FUNC(wk_on_toggled),
                       &wk_do_preview);
    gtk_box_pack_start(GTK_BOX(vbox), button, FALSE, FALSE, 0);
    gtk_widget_show(button);

    return preview;
}
