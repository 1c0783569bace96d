// The host's answers to plug-in calls: one frame in, one reply out.
#ifndef VESK_HOST_PROTOCOL_SERVER_H
#define VESK_HOST_PROTOCOL_SERVER_H

#include <string>

#include "host/host_core.h"
#include "hostlib/wire.h"

namespace vesk::host {

// Serves a call frame and sends the reply on sock. A call the host refuses (an unknown
// drawable, a rectangle outside it, memory it cannot get) gets an error reply and is recorded
// on the core, and the plug-in goes on; so is a call that the plug-in reports failed on its
// side, which gets a plain reply. false with error when the frame breaks the protocol
// (malformed, or not a call) or the reply cannot be sent: the connection must then end.
bool serve_call(HostCore &core, wire::Frame &frame, int sock, std::string &error);

} // namespace vesk::host

#endif
