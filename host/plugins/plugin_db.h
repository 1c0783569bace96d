// The procedure database: what the plug-ins in the plug-in folders register.
//
// What each plug-in file registered is remembered between commands in a registry file, keyed
// by the file's path, size and modification time, so that a plug-in is queried once after it
// is installed or changed, not by every command. The registry is a cache: a missing, damaged
// or unwritable one costs queries, never a failure.
#ifndef VESK_HOST_PLUGIN_DB_H
#define VESK_HOST_PLUGIN_DB_H

#include <cstdint>
#include <string>
#include <vector>

#include "hostlib/protocol.h"

namespace vesk::host {

struct Procedure {
    protocol::ProcedureDefinition def;
    std::string plugin_path;
};

// The folders searched for plug-ins: $VESK_PLUGIN_PATH (colon-separated) when set, else the
// plug-in folder of the layout the running command sits in (bin/ beside lib/vesk/plug-ins/).
std::vector<std::string> plugin_folders();

// The registry file: plugin-registry beside the data store when $VESK_HOME is set, else in
// $XDG_CACHE_HOME/vesk (~/.cache/vesk) by the XDG rules; "" when there is no home folder.
std::string registry_path();

// What one plug-in file registered, and the file it was when it did.
struct Registration {
    std::string path; // absolute
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    std::vector<protocol::ProcedureDefinition> procs;
    // Why it did not register, within what time limit; "" when it did.
    std::string failure;
    int failed_within_ms = 0;
};

// The registry file's format, exposed for tests and tools. decode is false for bytes that
// are not a whole, undamaged registry within its limits.
std::vector<uint8_t> encode_registry(const std::vector<Registration> &entries);
bool decode_registry(const std::vector<uint8_t> &bytes, std::vector<Registration> &entries);

constexpr size_t MAX_REGISTRY_FILE = 16u << 20;
constexpr uint32_t MAX_REGISTRY_ENTRIES = 1u << 16;
constexpr uint32_t MAX_REGISTERED_PROCEDURES = 4096; // by one plug-in file
constexpr uint32_t MAX_REGISTRY_PATH = 4096;

// How long one plug-in may take to register.
constexpr int QUERY_TIMEOUT_MS = 30000;

// The bound on registration for a command with a time limit of timeout_seconds (<= 0: none):
// the time limit when there is one, else QUERY_TIMEOUT_MS.
int query_timeout_ms(double timeout_seconds);

// The procedures of every executable in the folders: remembered in the registry when the file
// is unchanged, else asked of the plug-in (those plug-ins all at once, each within timeout_ms)
// and remembered. A plug-in that fails to register is skipped with a warning, once: the failure
// is remembered too, and the file asked again when it changes or a command gives it a longer
// time limit than the one it failed within. The first registration of a name wins. An empty
// registry path remembers nothing.
std::vector<Procedure> query_all(const std::vector<std::string> &folders,
                                 std::vector<std::string> &warnings,
                                 int timeout_ms = QUERY_TIMEOUT_MS,
                                 const std::string &registry = registry_path());

const Procedure *find_procedure(const std::vector<Procedure> &procs, const std::string &name);

} // namespace vesk::host

#endif
