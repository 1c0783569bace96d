/* The process entry of vesk-strict-plugin and its exported descriptor: gimp_main reads the
 * host's protocol arguments and calls back strict_query or strict_run. */
#include "plugin-strict/vesk_strict.h"

GPlugInInfo PLUG_IN_INFO = {
    NULL,         /* init */
    NULL,         /* quit */
    strict_query, /* query */
    strict_run,   /* run */
};

int main(int argc, char *argv[]) {
    return gimp_main(argc, argv);
}
