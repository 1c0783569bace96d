// The host's answers to plug-in calls: one frame in, one reply out. Each call is read field by
// field from its frame and served against a HostCore, which holds whatever the call changes;
// the frame stays the caller's, except the memory file of a written rectangle, which the core
// then holds. A refused call is the plug-in's to hear and the core's to record; a frame that
// breaks the protocol ends the connection.
#ifndef VESK_HOST_PROTOCOL_SERVER_H
#define VESK_HOST_PROTOCOL_SERVER_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/core/host_core.h"
#include "hostlib/wire.h"

namespace vesk::host {

// The memory files that a plug-in wrote rectangles into and keeps, on one connection. Each has
// the plug-in's number for it; the host holds it (in a core) until done with it, then gives it
// back here, and the next run request tells the plug-in, which may write it again from then on,
// naming it instead of sending a new file: the host keeps its mapping meanwhile. The plug-in
// says when it stops keeping one. Whatever else a plug-in names (a number it used before, one
// it did not keep, one the host holds, or of another size) breaks the protocol.
//
// give_back may come from any thread; the rest from the thread that serves the connection.
class PluginBuffers {
  public:
    // A new connection: what the last one kept is let go, and its buffers are not taken back.
    void reset();
    // The plug-in no longer keeps buffer id (0: none); false with why when it never had it.
    bool drop(uint32_t id, std::string &why);
    // A new buffer the plug-in keeps, which the host holds (or, refusing it, never will):
    // false with why when the number was used before. Its pixels, once mapped, carry tag(id).
    bool adopt(uint32_t id, std::string &why);
    uint64_t tag(uint32_t id);
    // The buffer id, which the host let go of and the plug-in has written again: the host
    // holds it again. Empty with why when the host has not let go of it.
    SharedBuffer reuse(uint32_t id, std::string &why);
    // A buffer that the host is done with: one of this connection's that the host held goes
    // back to the plug-in with the next run request; any other ends here.
    void give_back(SharedBuffer pixels);
    // The buffers given back since the last call, for the run request: the plug-in may write
    // them from then on.
    std::vector<uint32_t> take_released();

    // The host's own buffers that this connection's runs read, done with, for a later run that
    // reads as many bytes: the plug-in keeps its mapping of each, and the host its pages, which
    // a new buffer would cost them both. A few are kept; empty when none is of that size.
    SharedBuffer take_spare(size_t size);
    void give_spare(SharedBuffer pixels);

  private:
    enum class State { Held, GivenBack, Released };
    struct Entry {
        State state = State::Held;
        SharedBuffer pixels; // while given back or released
    };
    std::mutex lock_;
    uint32_t connection_ = 1; // in the tags of its buffers, above the number
    uint32_t last_id_ = 0;
    std::map<uint32_t, Entry> entries_;
    std::vector<SharedBuffer> spares_;
};

// Gives back to buffers the buffers of the image's layers that the plug-in wrote (see
// HostCore::take_reusable), for it to write again rather than make new ones: the core is then
// fit only to be destroyed.
void give_back_written(HostCore &core, int32_t image, PluginBuffers &buffers);

// Serves a call frame and sends the reply on sock. A call the host refuses (an unknown
// drawable, a rectangle outside it, memory it cannot get) gets an error reply and is recorded
// on the core, and the plug-in goes on; so is a call that the plug-in reports failed on its
// side, which gets a plain reply. false with error when the frame breaks the protocol
// (malformed, or not a call) or the reply cannot be sent: the connection must then end. The
// plug-in's kept buffers are in buffers; without it, a plug-in may keep none.
//
// With for_memory, lack of memory (the host's, or one the plug-in reports) ends the run
// instead: the call is recorded, no reply is sent, *for_memory is set and false returned, for
// the caller to end the plug-in before it has a word to say.
bool serve_call(HostCore &core, wire::Frame &frame, int sock, std::string &error,
                PluginBuffers *buffers = nullptr, bool *for_memory = nullptr);

} // namespace vesk::host

#endif
