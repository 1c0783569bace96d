// The host's side of the connection: any bytes from a plug-in are framed, decoded and served
// against a small image, or end the connection with a message; never a crash or a hang.
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "host/core/data_store.h"
#include "host/core/host_core.h"
#include "host/core/protocol_server.h"
#include "host/plugins/plugin_db.h"
#include "hostlib/host.h"
#include "hostlib/protocol.h"
#include "hostlib/wire.h"
#include "tests/fuzz/socket_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vesk::UniqueFd plugin;
    vesk::UniqueFd host = feed_socket(data, size, plugin);
    if (!host.valid())
        return 0;
    // Replies pile up unread: a full buffer must end the connection, not block it.
    ::fcntl(host.get(), F_SETFL, O_NONBLOCK);

    vesk::host::HostCore core;
    core.max_layer_pixels = 1 << 16; // keeps every run of the target short
    std::string error;
    core.create_one_layer_image("Background", 4, 3, RGB_IMAGE, error);

    for (int frames = 0; frames < 1000; frames++) {
        vesk::wire::Frame frame;
        if (vesk::wire::recv_frame(host.get(), frame, 1000, error) != vesk::wire::RecvStatus::Ok)
            break;
        // The frames that only a query or the end of a run carry are decoded, not served.
        vesk::wire::Reader r(frame.payload);
        if (frame.kind == uint32_t(vesk::wire::Kind::InstallProcedure)) {
            vesk::protocol::ProcedureDefinition p;
            vesk::protocol::read_procedure(r, p);
            continue;
        }
        if (frame.kind == uint32_t(vesk::wire::Kind::RunReturn)) {
            std::vector<vesk::protocol::Value> values;
            vesk::protocol::read_values(r, values);
            continue;
        }
        if (!vesk::host::serve_call(core, frame, host.get(), error))
            break;
    }
    // The data store's own decoder reads files that anyone may have damaged.
    std::map<std::string, std::vector<uint8_t>> stored;
    std::string why;
    vesk::host::DataStore::decode(std::vector<uint8_t>(data, data + size), stored, why);
    // So does the plug-in registry's.
    std::vector<vesk::host::Registration> registered;
    vesk::host::decode_registry(std::vector<uint8_t>(data, data + size), registered);
    return 0;
}
