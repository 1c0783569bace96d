// The procedure database: what the plug-ins in the plug-in folders register.
#ifndef VESK_HOST_PLUGIN_DB_H
#define VESK_HOST_PLUGIN_DB_H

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

// Queries every executable in the folders. A plug-in that fails to register is skipped with
// a warning; the first registration of a name wins.
std::vector<Procedure> query_all(const std::vector<std::string> &folders,
                                 std::vector<std::string> &warnings);

const Procedure *find_procedure(const std::vector<Procedure> &procs, const std::string &name);

} // namespace vesk::host

#endif
