/*
 * Finds the plug-in folders, asks each executable regular file in them what it registers, and
 * looks procedures up by name. Plug-ins are queried one after another, again on every call, and
 * the order of folders, then of sorted paths, decides which of two equal names is kept.
 */
#include "host/plugin_db.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "host/plugin_process.h"

#ifndef VESK_PLUGIN_RELDIR
#error "the build defines VESK_PLUGIN_RELDIR, the plug-in folder below the installation prefix"
#endif

namespace vesk::host {

namespace fs = std::filesystem;

std::vector<std::string> plugin_folders() {
    std::vector<std::string> out;
    if (const char *env = std::getenv("VESK_PLUGIN_PATH"); env != nullptr && *env != '\0') {
        std::string s = env;
        size_t start = 0;
        // Empty pieces are skipped, so "/a::/b" gives /a and /b. The last piece ends at s.size(),
        // which puts start one past it and ends the loop.
        while (start <= s.size()) {
            size_t colon = s.find(':', start);
            if (colon == std::string::npos)
                colon = s.size();
            if (colon > start)
                out.push_back(s.substr(start, colon - start));
            start = colon + 1;
        }
        return out;
    }
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec)
        out.push_back((exe.parent_path().parent_path() / VESK_PLUGIN_RELDIR).string());
    return out;
}

std::vector<Procedure> query_all(const std::vector<std::string> &folders,
                                 std::vector<std::string> &warnings) {
    std::vector<Procedure> procs;
    for (const std::string &folder : folders) {
        std::error_code ec;
        std::vector<fs::path> files;
        // With ec given, a folder that cannot be opened yields no entries instead of throwing.
        for (const fs::directory_entry &e : fs::directory_iterator(folder, ec))
            if (e.is_regular_file() && ::access(e.path().c_str(), X_OK) == 0)
                files.push_back(e.path());
        // Directory iteration has no set order; sorting makes the winner of a repeated name the
        // same each time.
        std::sort(files.begin(), files.end());
        for (const fs::path &file : files) {
            std::vector<protocol::ProcedureDefinition> defs;
            std::string error;
            if (!query_plugin(file.string(), defs, error)) {
                warnings.push_back(error);
                continue;
            }
            for (protocol::ProcedureDefinition &d : defs)
                if (find_procedure(procs, d.name) == nullptr)
                    procs.push_back({std::move(d), file.string()});
        }
    }
    return procs;
}

// The pointer leads into procs and is good only until that vector grows or goes away.
const Procedure *find_procedure(const std::vector<Procedure> &procs, const std::string &name) {
    for (const Procedure &p : procs)
        if (p.def.name == name)
            return &p;
    return nullptr;
}

} // namespace vesk::host
