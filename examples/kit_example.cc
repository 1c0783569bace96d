/* The example plug-in: every widget of the kit in one dialog, bound to one settings record,
 * with a preview of the thumbnail that the kit's hook redraws on every change.
 *
 * The effect, per pixel and channel: gain, posterise, then tint (towards the pixel's luminance
 * times the tint colour) or threshold (luminance against the threshold: tint colour or black),
 * invert, and the overlay colour laid over with its opacity; only the chosen channels take the
 * result. One row kernel serves the preview and the drawable.
 */
#include <stdlib.h>
#include <string.h>

#include "examples/kit_example.h"
#include "hostlib/host.h"
#include "widgetkit/wk.h"

enum { EFFECT_TINT = 0, EFFECT_THRESHOLD = 1, EFFECT_NONE = 2 };

/* Also the stored-settings format, under the procedure's name. */
typedef struct {
    gint effect;
    gint channels; /* 1 red, 2 green, 4 blue */
    gint invert;
    gint threshold;     /* 0 to 255, against the luminance */
    gdouble amount;     /* 0 to 1: how far the tint goes */
    gint levels;        /* posterise to this many levels; below 2 it is off */
    gdouble gain;       /* brightness factor */
    gdouble tint[3];    /* red, green, blue, 0 to 1 */
    gdouble overlay[4]; /* red, green, blue and opacity */
} ExampleSettings;

static const ExampleSettings default_settings = {
    EFFECT_TINT, 7, 0, 128, 0.6, 0, 1.0, {1.0, 0.6, 0.2}, {0.0, 0.2, 1.0, 0.25},
};

/* The hook takes no user data: what it draws from lives here while the dialog runs. */
static ExampleSettings settings;
static WkThumbnail *thumbnail;
static GtkWidget *preview;
static WkChoice effect_choices[] = {{"Tint", 0}, {"Threshold", 0}, {"None", 0}, {NULL, 0}};

static unsigned char clamp_byte(double v) {
    if (!(v > 0.0))
        return 0;
    return v >= 255.0 ? 255 : (unsigned char)(v + 0.5);
}

static void effect_pixel(unsigned char *out, const unsigned char *in, const ExampleSettings *s) {
    double v[3];
    for (int c = 0; c < 3; c++) {
        v[c] = in[c] * s->gain;
        v[c] = v[c] > 255.0 ? 255.0 : v[c];
        if (s->levels >= 2) {
            double step = 255.0 / (s->levels - 1);
            v[c] = (int)(v[c] / step + 0.5) * step;
        }
    }
    double luminance = 0.299 * v[0] + 0.587 * v[1] + 0.114 * v[2];
    for (int c = 0; c < 3; c++) {
        if (s->effect == EFFECT_TINT)
            v[c] += (luminance * s->tint[c] - v[c]) * s->amount;
        else if (s->effect == EFFECT_THRESHOLD)
            v[c] = luminance >= s->threshold ? 255.0 * s->tint[c] : 0.0;
        if (s->invert)
            v[c] = 255.0 - v[c];
        v[c] += (255.0 * s->overlay[c] - v[c]) * s->overlay[3];
        out[c] = (s->channels & (1 << c)) ? clamp_byte(v[c]) : in[c];
    }
}

/* One row of width pixels of bpp bytes (3 or 4); out may be in. A fourth byte is kept. */
static void effect_row(unsigned char *out, const unsigned char *in, int width, int bpp,
                       const ExampleSettings *s) {
    for (int x = 0; x < width; x++, in += bpp, out += bpp) {
        unsigned char rgb[3];
        effect_pixel(rgb, in, s);
        if (bpp == 4)
            out[3] = in[3];
        memcpy(out, rgb, 3);
    }
}

/* The kit's preview hook. */
static void redraw_preview(int unused) {
    (void)unused;
    /* The radio group keeps its choice in the list's flags, not in the record. */
    settings.effect = wk_radio_index(effect_choices);
    int w = thumbnail->width;
    unsigned char *row = (unsigned char *)malloc((size_t)w * 3);
    for (int y = 0; y < thumbnail->height; y++) {
        effect_row(row, thumbnail->data + (size_t)y * w * 3, w, 3, &settings);
        gtk_preview_draw_row(GTK_PREVIEW(preview), row, 0, y, w);
    }
    free(row);
    gtk_widget_draw(preview, NULL);
}

static GtkWidget *framed_box(GtkWidget *box, const char *title, gboolean vertical) {
    GtkWidget *frame = gtk_frame_new(title);
    gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_ETCHED_IN);
    gtk_box_pack_start(GTK_BOX(box), frame, FALSE, TRUE, 0);
    gtk_widget_show(frame);
    GtkWidget *inner = vertical ? gtk_vbox_new(FALSE, 4) : gtk_hbox_new(FALSE, 6);
    gtk_container_set_border_width(GTK_CONTAINER(inner), 4);
    gtk_container_add(GTK_CONTAINER(frame), inner);
    gtk_widget_show(inner);
    return inner;
}

static void label_add(GtkWidget *box, const char *text) {
    GtkWidget *label = gtk_label_new(text);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    gtk_widget_show(label);
}

static GtkWidget *column_add(GtkWidget *box) {
    GtkWidget *column = gtk_vbox_new(FALSE, 6);
    gtk_box_pack_start(GTK_BOX(box), column, FALSE, TRUE, 0);
    gtk_widget_show(column);
    return column;
}

/* Left: the preview and the two radio groups. Right: everything that edits a value. */
static void build_content(GtkWidget *dialog) {
    static WkValueChoice channel_choices[] = {{"Red, green and blue", 7},
                                              {"Red only", 1},
                                              {"Green only", 2},
                                              {"Blue only", 4},
                                              {NULL, 0}};

    GtkWidget *columns = gtk_hbox_new(FALSE, 8);
    gtk_container_set_border_width(GTK_CONTAINER(columns), 8);
    gtk_box_pack_start(GTK_BOX(GTK_DIALOG(dialog)->vbox), columns, TRUE, TRUE, 0);
    gtk_widget_show(columns);

    GtkWidget *left = column_add(columns);
    preview = wk_preview_new(left, thumbnail, redraw_preview);
    wk_radio_group_new(left, "Effect", effect_choices);
    wk_value_radio_group_new(left, "Channels", channel_choices, &settings.channels);

    GtkWidget *right = column_add(columns);
    wk_toggle_new(right, "Options", "Invert", &settings.invert);

    GtkWidget *table = gtk_table_new(2, 2, FALSE);
    gtk_table_set_col_spacings(GTK_TABLE(table), 6);
    gtk_table_set_row_spacings(GTK_TABLE(table), 2);
    gtk_box_pack_start(GTK_BOX(framed_box(right, "Amounts", TRUE)), table, FALSE, TRUE, 0);
    gtk_widget_show(table);
    wk_int_scale_row_new(table, "Threshold", 0, 255, 1, 16, 0, 0, 1, 0, 1, &settings.threshold);
    wk_float_scale_row_new(table, "Tint amount", 0.0f, 1.0f, 0.01f, 0.1f, 0.0f, 0, 1, 1, 2,
                           &settings.amount);

    wk_int_entry_row_new(right, "Posterise", "Levels (0: off)", &settings.levels);
    /* Without a frame the row expands in its box: a box of its own keeps it at its height. */
    GtkWidget *gain = gtk_vbox_new(FALSE, 0);
    gtk_box_pack_start(GTK_BOX(right), gain, FALSE, TRUE, 0);
    gtk_widget_show(gain);
    wk_float_entry_row_new(gain, NULL, "Gain", &settings.gain);

    GtkWidget *colours = framed_box(right, "Colours", FALSE);
    label_add(colours, "Tint");
    wk_color_button_new(colours, "Tint colour", settings.tint, 0);
    label_add(colours, "Overlay");
    wk_color_button_new(colours, "Overlay colour and opacity", settings.overlay, 1);
}

/* The dialog; 0 after "OK", -1 after anything else. */
static int example_dialog(void) {
    effect_choices[settings.effect].selected = 1;
    int run = 0;
    GtkWidget *dialog = wk_dialog_new("kit_example", KIT_EXAMPLE_TITLE, &run);
    build_content(dialog);
    redraw_preview(0);
    gtk_widget_show(dialog);
    gtk_main();
    gdk_flush();
    settings.effect = wk_radio_index(effect_choices);
    return run ? 0 : -1;
}

/* The effect over the whole drawable, as one undoable step. */
static int apply_effect(GDrawable *drawable) {
    int w = (int)drawable->width, h = (int)drawable->height, bpp = (int)drawable->bpp;
    if (bpp != 3 && bpp != 4)
        return -1;
    unsigned char *pixels = (unsigned char *)malloc((size_t)w * h * bpp);
    if (pixels == NULL)
        return -1;
    GPixelRgn src, dst;
    gimp_pixel_rgn_init(&src, drawable, 0, 0, w, h, FALSE, FALSE);
    gimp_pixel_rgn_init(&dst, drawable, 0, 0, w, h, TRUE, TRUE);
    gimp_pixel_rgn_get_rect(&src, pixels, 0, 0, w, h);
    for (int y = 0; y < h; y++) {
        unsigned char *row = pixels + (size_t)y * w * bpp;
        effect_row(row, row, w, bpp, &settings);
    }
    gimp_pixel_rgn_set_rect(&dst, pixels, 0, 0, w, h);
    free(pixels);
    gimp_drawable_flush(drawable);
    gimp_drawable_merge_shadow(drawable->id, TRUE);
    gimp_drawable_update(drawable->id, 0, 0, (unsigned)w, (unsigned)h);
    gimp_displays_flush();
    return 0;
}

static void example_query(void) {
    static const GParamDef params[] = {
        {PARAM_INT32, (char *)"run_mode", (char *)"Interactive, non-interactive"},
        {PARAM_IMAGE, (char *)"image", (char *)"The Image"},
        {PARAM_DRAWABLE, (char *)"drawable", (char *)"The Drawable"},
    };
    gimp_install_procedure(KIT_EXAMPLE_PROCEDURE, "Every widget of the widget kit in one dialog",
                           "Shows the widget kit's dialog shell, toggle, radio groups, scale and "
                           "entry rows, colour buttons and preview pane over the drawable, and "
                           "applies the effect that they set up.",
                           "Vesk developers", "Vesk developers", "2026",
                           "<Image>/Filters/Misc/" KIT_EXAMPLE_TITLE, "RGB*", PROC_PLUG_IN, 3, 0,
                           params, NULL);
}

static void example_run(char *name, int nparams, GParam *params, int *nreturn_vals,
                        GParam **return_vals) {
    static GParam values[1];
    (void)name;
    *nreturn_vals = 1;
    *return_vals = values;
    values[0].type = PARAM_STATUS;
    values[0].data.d_status = STATUS_CALLING_ERROR;
    if (nparams != 3)
        return;

    settings = default_settings;
    if (gimp_get_data_size(KIT_EXAMPLE_PROCEDURE) == sizeof settings)
        gimp_get_data(KIT_EXAMPLE_PROCEDURE, &settings);
    if (settings.effect < EFFECT_TINT || settings.effect > EFFECT_NONE)
        settings.effect = EFFECT_TINT;

    GDrawable *drawable = gimp_drawable_get(params[2].data.d_drawable);
    int result = 0;
    if (params[0].data.d_int32 == RUN_INTERACTIVE) {
        thumbnail = wk_thumbnail_from_drawable(drawable);
        result = thumbnail != NULL ? example_dialog() : -1;
        if (result == 0)
            gimp_set_data(KIT_EXAMPLE_PROCEDURE, &settings, sizeof settings);
    }
    if (result == 0)
        result = apply_effect(drawable);
    values[0].data.d_status = result == 0 ? STATUS_SUCCESS : STATUS_EXECUTION_ERROR;
}

GPlugInInfo PLUG_IN_INFO = {NULL, NULL, example_query, example_run};

/* With the host's protocol arguments this is the plug-in; otherwise it hosts itself. */
int main(int argc, char *argv[]) {
    if (argc == 3 && (strcmp(argv[1], "-query") == 0 || strcmp(argv[1], "-run") == 0))
        return gimp_main(argc, argv);
    return kit_example_host(argc, argv);
}
