/* The process entry of vesk-plugin and its exported descriptor: gimp_main reads the host's
 * protocol arguments and calls back plugin_query or plugin_run. */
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
