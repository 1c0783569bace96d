/* Process entry: the host library does the rest. */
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
