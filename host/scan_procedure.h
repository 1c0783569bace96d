// The vesk command's side of the procedure's contract (plugin/vesk_procedure.h): the
// parameters of a run, the settings a run worked with, and the marking run that counts unsafe
// pixels. The rest of the command knows the procedure only through these.
#ifndef VESK_HOST_SCAN_PROCEDURE_H
#define VESK_HOST_SCAN_PROCEDURE_H

#include <string>
#include <vector>

#include "host/commands.h"
#include "host/data_store.h"
#include "host/input_image.h"
#include "host/procedure_run.h"
#include "plugin/vesk_procedure.h"

namespace vesk::host {

// The settings that the command passes on: those of its options; a run that reads the store
// ignores them.
ScanArgs requested_settings(const RunConfig &c);

// The parameters of a run of the given kind on li, with the settings a non-interactive run
// takes.
std::vector<protocol::Value> scan_params(const Procedure &proc, RunKind kind, const LoadedImage &li,
                                         const ScanArgs &settings);

// Warns of a stored record that the plug-in will not read, for it is not of its size.
void warn_of_unread_settings(const DataStore &store);

// The settings the run worked with: those it was given, or, for the runs that read the store,
// the stored record by the plug-in's own rule, its defaults when the record is unusable.
ScanArgs settings_used(const RunConfig &c, const DataStore &store);

// Blackens into a new layer over the opaque colours of li: that layer then marks every unsafe
// pixel with alpha 255 and leaves every other one all zero.
const Layer &mark_unsafe(HostCore &core, const Procedure &proc, const LoadedImage &li,
                         int32_t standard, const RunLimits &limits, const std::string &file);

} // namespace vesk::host

#endif
