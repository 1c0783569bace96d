/* Process entry: the host library does the rest. */
#include "plugin/vesk.h"

GPlugInInfo PLUG_IN_INFO = {
    NULL,         /* init */
    NULL,         /* quit */
    plugin_query, /* query */
    plugin_run,   /* run */
};

int main(int argc, char *argv[]) {
    return gimp_main(argc, argv);
}
