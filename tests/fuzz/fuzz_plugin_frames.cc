// The plug-in's side of the connection: any bytes from a host are framed and decoded as a run
// request, or refused with a message; never a crash or a hang.
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "hostlib/protocol.h"
#include "hostlib/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 60000) // stays within one socket buffer, so the write below never blocks
        return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    vesk::UniqueFd host(fds[0]), plugin(fds[1]);
    if (size > 0 && ::write(host.get(), data, size) != ssize_t(size))
        return 0;
    ::shutdown(host.get(), SHUT_WR);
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
