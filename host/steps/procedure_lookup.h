// Finding what the installed plug-ins register, for the vesk command.
#ifndef VESK_HOST_PROCEDURE_LOOKUP_H
#define VESK_HOST_PROCEDURE_LOOKUP_H

#include <future>
#include <string>
#include <vector>

#include "host/plugins/plugin_db.h"

namespace vesk::host {

// Every procedure of the installed plug-ins; what the plug-ins had to say goes to warnings.
std::vector<Procedure> installed_procedures(std::vector<std::string> &warnings,
                                            double timeout_seconds = 0);

// Asks the plug-ins for one procedure while the caller decodes its input, which takes far
// longer. get() prints the plug-ins' warnings and gives the procedure, or throws a Failure
// naming the folders searched when no plug-in registers it.
class ProcedureQuery {
  public:
    ProcedureQuery(std::string name, double timeout_seconds);
    Procedure get();
    // The path of the plug-in that registers the procedure, once the plug-ins have answered,
    // empty when none does; from any thread, and without the warnings, which get() gives.
    std::string plugin_path() const;

  private:
    std::vector<std::string> warnings_;
    std::shared_future<Procedure> answer_;
};

} // namespace vesk::host

#endif
