// State of the plug-in's one host connection, shared by gimp_main (entry.cc) and the calls
// (client.cc, pixel_regions.cc), and the steps that every call takes.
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

// Whether there is a host to call: outside a connection the calls do nothing.
bool connected();
// Sends a call and returns the host's reply; an error reply is returned as such.
wire::Frame call(wire::Kind kind, const wire::Writer &w, int fd = -1);
// True for a plain reply; an error reply counts as a refused call.
bool accepted(const wire::Frame &reply, wire::Kind kind);
// A call that failed here, for a reason of the system's (err, an errno value): counted like a
// refusal, and told to the host, which then fails the run and can say why (lack of memory
// among all else); the call's own result is then the caller's to check.
void failed_here(wire::Kind kind, const std::string &why, int err);
// value, once r has read the whole reply; a reply with more or less in it breaks the protocol.
template <typename T> T checked(wire::Reader &r, const T &value, wire::Kind kind) {
    if (!r.finish())
        fail(std::string("malformed reply to ") + wire::kind_name(uint32_t(kind)) +
             r.in_brackets());
    return value;
}

} // namespace vesk::client

#endif
