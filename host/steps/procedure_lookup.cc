/*
 * Looks up procedures by querying the plug-in folders, at once or on a thread of its own.
 * ProcedureQuery's constructor starts find_installed there; get and plugin_path both wait on its
 * shared future, which holds either the procedure or the exception thrown.
 */
#include "host/steps/procedure_lookup.h"

#include "host/base/failure.h"
#include "host/steps/command_output.h"

namespace vesk::host {

namespace {

Procedure find_installed(const std::string &name, std::vector<std::string> &warnings,
                         double timeout_seconds) {
    std::vector<Procedure> procs = installed_procedures(warnings, timeout_seconds);
    const Procedure *p = find_procedure(procs, name);
    if (p == nullptr) {
        std::string where;
        for (const std::string &f : plugin_folders())
            where += (where.empty() ? "" : ", ") + f;
        throw Failure{2, "no plug-in registers " + name + " (searched " +
                             (where.empty() ? "nothing" : where) + ")"};
    }
    // p points into procs, which ends with this function, so the procedure is returned as a copy.
    return *p;
}

} // namespace

std::vector<Procedure> installed_procedures(std::vector<std::string> &warnings,
                                            double timeout_seconds) {
    return query_all(plugin_folders(), warnings, query_timeout_ms(timeout_seconds));
}

// The thread writes to warnings_ by reference. Being declared before answer_, warnings_ exists
// before the thread starts.
ProcedureQuery::ProcedureQuery(std::string name, double timeout_seconds)
    : answer_(std::async(std::launch::async, find_installed, std::move(name), std::ref(warnings_),
                         timeout_seconds)) {}

Procedure ProcedureQuery::get() {
    answer_.wait(); // the warnings say why, when no plug-in registers the procedure
    for (const std::string &w : warnings_)
        warn(w);
    return answer_.get();
}

std::string ProcedureQuery::plugin_path() const {
    try {
        return answer_.get().plugin_path;
    } catch (...) {
        return ""; // get() throws it
    }
}

} // namespace vesk::host
