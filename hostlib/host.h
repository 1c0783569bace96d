/* The host interface that plug-in code includes: records, constants and the gimp_* calls.
 *
 * A plug-in defines PLUG_IN_INFO and calls gimp_main() from main(). gimp_main() reads the
 * host's protocol arguments (the request kind and the socket descriptor), calls the query or
 * the run entry, and returns the process's exit status. Every other call is a request to the
 * host, answered before the call returns.
 *
 * Ownership: strings and buffers passed in stay the caller's. GDrawable records returned by
 * gimp_drawable_get() are owned by the library and live until the process exits. Strings and
 * the colour cube returned by the display-settings calls are owned by the library too.
 * Outside a host connection (a unit test of dialog code, say) the display-settings calls
 * answer with defaults and every other call does nothing.
 */
#ifndef VESK_HOSTLIB_HOST_H
#define VESK_HOSTLIB_HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    PARAM_INT32 = 0,
    PARAM_INT16 = 1,
    PARAM_INT8 = 2,
    PARAM_FLOAT = 3,
    PARAM_STRING = 4,
    PARAM_IMAGE = 13,
    PARAM_LAYER = 14,
    PARAM_CHANNEL = 15,
    PARAM_DRAWABLE = 16,
    PARAM_STATUS = 21,
} GParamType;

typedef enum {
    STATUS_EXECUTION_ERROR = 0,
    STATUS_CALLING_ERROR = 1,
    STATUS_PASS_THROUGH = 2,
    STATUS_SUCCESS = 3,
} GStatusType;

typedef enum {
    RUN_INTERACTIVE = 0,
    RUN_NONINTERACTIVE = 1,
    RUN_WITH_LAST_VALS = 2,
} GRunModeType;

enum { PROC_PLUG_IN = 1 };

/* Drawable types */
enum { RGB_IMAGE = 0, RGBA_IMAGE = 1, GRAY_IMAGE = 2, GRAYA_IMAGE = 3 };
/* Layer modes */
enum { NORMAL_MODE = 0 };
/* Fill types */
enum { FG_IMAGE_FILL = 0, BG_IMAGE_FILL = 1, WHITE_IMAGE_FILL = 2, TRANS_IMAGE_FILL = 3 };

typedef struct {
    GParamType type;
    char *name;
    char *description;
} GParamDef;

typedef union {
    int32_t d_int32;
    int16_t d_int16;
    int8_t d_int8;
    double d_float;
    char *d_string;
    int32_t d_image;
    int32_t d_layer;
    int32_t d_channel;
    int32_t d_drawable;
    int32_t d_status;
} GParamData;

typedef struct {
    GParamType type;
    GParamData data;
} GParam;

typedef void (*GRunProc)(char *name, int nparams, GParam *params, int *nreturn_vals,
                         GParam **return_vals);

typedef struct {
    void (*init_proc)(void);
    void (*quit_proc)(void);
    void (*query_proc)(void);
    GRunProc run_proc;
} GPlugInInfo;

typedef struct {
    int32_t id;
    uint32_t width;
    uint32_t height;
    uint32_t bpp;
} GDrawable;

/* Set up by gimp_pixel_rgn_init; caller-owned, its fields are the library's. */
typedef struct {
    GDrawable *drawable;
    uint32_t bpp;
    uint32_t x, y, w, h;
    uint32_t dirty : 1;
    uint32_t shadow : 1;
} GPixelRgn;

/* Defined by the plug-in and exported by name. */
extern GPlugInInfo PLUG_IN_INFO;

int gimp_main(int argc, char *argv[]);

void gimp_install_procedure(const char *name, const char *blurb, const char *help,
                            const char *author, const char *copyright, const char *date,
                            const char *menu_path, const char *image_types, int type, int nparams,
                            int nreturn_vals, const GParamDef *params,
                            const GParamDef *return_vals);

/* Copies the bytes stored under key into data; leaves data untouched when nothing is stored.
 * The caller's buffer must hold gimp_get_data_size(key) bytes (or the length it last set):
 * no more than that is copied, and a reply longer than that is refused, data untouched. */
void gimp_get_data(const char *key, void *data);
/* Length of the bytes stored under key, 0 when nothing is stored. */
size_t gimp_get_data_size(const char *key);
void gimp_set_data(const char *key, const void *data, size_t length);

GDrawable *gimp_drawable_get(int32_t drawable_id);
void gimp_drawable_flush(GDrawable *drawable);
void gimp_drawable_fill(int32_t drawable_id, int fill_type);
void gimp_drawable_merge_shadow(int32_t drawable_id, int undo);
void gimp_drawable_update(int32_t drawable_id, int x, int y, unsigned width, unsigned height);
void gimp_displays_flush(void);

int32_t gimp_layer_new(int32_t image_id, const char *name, unsigned width, unsigned height,
                       int type, double opacity, int mode);
void gimp_image_add_layer(int32_t image_id, int32_t layer_id, int position);

void gimp_pixel_rgn_init(GPixelRgn *region, GDrawable *drawable, int x, int y, int width,
                         int height, int dirty, int shadow);
/* Rows top to bottom, region bpp bytes per pixel, no gaps between rows. */
void gimp_pixel_rgn_get_rect(GPixelRgn *region, unsigned char *buf, int x, int y, int width,
                             int height);
void gimp_pixel_rgn_set_rect(GPixelRgn *region, const unsigned char *buf, int x, int y, int width,
                             int height);
void gimp_pixel_rgn_get_row(GPixelRgn *region, unsigned char *buf, int x, int y, int width);

void gimp_progress_init(const char *message);
void gimp_progress_update(double percentage);

/* How many calls since the run began did not get done: refused by the host, or failed
 * here (pixels that could not be mapped, for lack of memory or otherwise; the call then leaves
 * the caller's buffers untouched, and the host is told why, so that it fails the run). Most
 * calls have no result of their own; a caller that depends on some compares the count before
 * and after them. */
unsigned gimp_refused_calls(void);

/* Display settings for dialogs and previews. */
char *gimp_gtkrc(void);
double gimp_gamma(void);
int gimp_install_cmap(void);
unsigned char *gimp_color_cube(void);

#ifdef __cplusplus
}
#endif

#endif
