// The plug-in's side of the connection: any bytes from a host are framed and decoded as a run
// request, or refused with a message; never a crash or a hang.
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "hostlib/protocol.h"
#include "hostlib/wire.h"
#include "tests/fuzz/socket_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vesk::UniqueFd host;
    vesk::UniqueFd plugin = feed_socket(data, size, host);
    if (!plugin.valid())
        return 0;
    for (int frames = 0; frames < 1000; frames++) {
        vesk::wire::Frame frame;
        std::string error;
        if (vesk::wire::recv_frame(plugin.get(), frame, 1000, error) != vesk::wire::RecvStatus::Ok)
            break;
        vesk::wire::Reader r(frame.payload);
        std::string name = r.str();
        std::vector<GParam> params;
        std::vector<std::string> strings;
        if (vesk::protocol::read_params(r, params, strings) && r.finish())
            for (const GParam &p : params)
                if (p.type == PARAM_STRING && p.data.d_string == nullptr)
                    __builtin_trap();
    }
    return 0;
}
