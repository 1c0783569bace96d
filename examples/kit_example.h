/* The widget kit's example: one executable that is both a host and a plug-in.
 *
 * Started with the host's protocol arguments it is the plug-in: its procedure shows one
 * dialog built from every widget of the kit over the drawable it is given, with a live
 * preview of the effect that the widgets set up, and applies the effect on "OK". Started
 * without them it is its own host: it loads a PNG, runs itself as the plug-in in interactive
 * mode, and can save the result.
 */
#ifndef VESK_EXAMPLES_KIT_EXAMPLE_H
#define VESK_EXAMPLES_KIT_EXAMPLE_H

#include "hostlib/host.h"

#define KIT_EXAMPLE_PROCEDURE "plug_in_kit_example"
#define KIT_EXAMPLE_TITLE "Widget Kit Example"

/* The host side: the command line without protocol arguments; the process's exit status. */
int kit_example_host(int argc, char *argv[]);

#endif
