// State of the plug-in's one host connection, shared by gimp_main and the calls.
#ifndef VESK_HOSTLIB_CLIENT_STATE_H
#define VESK_HOSTLIB_CLIENT_STATE_H

#include <atomic>
#include <string>

#include "hostlib/wire.h"

namespace vesk::client {

extern int host_sock;       // -1 outside a host connection
extern std::string program; // for messages
// True while a call waits on the host: an end of the connection is then that call's to report.
extern std::atomic<bool> in_call;

// Forgets what the last run learnt of the host (drawables, record sizes) and its count of
// refused calls: each run of a process that serves many starts as the first one did.
void reset_run_state();

// The end of a run request: the result buffers of gimp_pixel_rgn_set_rect that the host has let
// go since the last, which the next rectangles of their sizes are written into. One the host
// does not hold marks r failed, with why.
void take_released_buffers(wire::Reader &r);
// Ends every kept buffer, for a new host connection, which knows none of them.
void forget_kept_buffers();

// The host broke the protocol: say why on stderr and end the plug-in with status 1.
[[noreturn]] void fail(const std::string &why);

} // namespace vesk::client

#endif
