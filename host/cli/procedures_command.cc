// vesk procedures: what the installed plug-ins register, as text or JSON.
#include <nlohmann/json.hpp>

#include "host/cli/commands.h"
#include "host/steps/command_output.h"
#include "host/steps/procedure_lookup.h"
#include "hostlib/host.h"

namespace vesk::host {

namespace {

// An unlisted code gives "?" rather than a null pointer, which the callers would turn into a
// string.
const char *type_name(int32_t type) {
    switch (type) {
    case PARAM_INT32: return "INT32";
    case PARAM_INT16: return "INT16";
    case PARAM_INT8: return "INT8";
    case PARAM_FLOAT: return "FLOAT";
    case PARAM_STRING: return "STRING";
    case PARAM_IMAGE: return "IMAGE";
    case PARAM_LAYER: return "LAYER";
    case PARAM_CHANNEL: return "CHANNEL";
    case PARAM_DRAWABLE: return "DRAWABLE";
    case PARAM_STATUS: return "STATUS";
    default: return "?";
    }
}

std::string padded(const std::string &text, size_t width) {
    // At least one space follows the text: "INT32" at width 8 gets four and fills nine columns,
    // and "DRAWABLE", exactly 8 long, gets one and fills nine too. Longer text pushes its line out
    // of the column but never runs into the next word.
    return text.size() >= width ? text + " " : text + std::string(width + 1 - text.size(), ' ');
}

// A line for each procedure, as every JSON line of the command is one object.
std::string listing_json(const std::vector<Procedure> &procs) {
    std::string lines;
    for (const Procedure &p : procs) {
        // Made an array explicitly, so that a procedure without parameters shows [] and not null.
        nlohmann::json params = nlohmann::json::array();
        for (const auto &d : p.def.params)
            params.push_back(
                {{"type", type_name(d.type)}, {"name", d.name}, {"description", d.description}});
        nlohmann::json j = json_line("procedure");
        j["name"] = p.def.name;
        j["menu_path"] = p.def.menu_path;
        j["image_types"] = p.def.image_types;
        j["blurb"] = p.def.blurb;
        j["plugin"] = p.plugin_path;
        j["params"] = params;
        // Only the number of return values is given, as in the text listing.
        j["return_values"] = p.def.return_vals.size();
        lines += json_text(j);
    }
    // With no procedures this is empty, where the text form prints a sentence saying so.
    return lines;
}

std::string listing_text(const std::vector<Procedure> &procs) {
    std::string text = procs.empty() ? "no procedures registered\n" : "";
    for (const Procedure &p : procs) {
        text += p.def.name + "\n  menu path:   " + p.def.menu_path +
                "\n  image types: " + p.def.image_types + "\n  plug-in:     " + p.plugin_path +
                "\n  parameters:\n";
        for (const auto &d : p.def.params)
            text +=
                "    " + padded(type_name(d.type), 8) + padded(d.name, 12) + d.description + "\n";
        text += "  return values: " + std::to_string(p.def.return_vals.size()) + "\n";
    }
    return text;
}

} // namespace

int procedures_command(bool json) {
    // The lookup and the printing both run inside the callback, so that a failure in either passes
    // through guarded_batch, which is also told whether JSON was asked for.
    return guarded_batch("the plug-ins", json, [&] {
        std::vector<std::string> warnings;
        std::vector<Procedure> procs = installed_procedures(warnings);
        for (const std::string &w : warnings)
            warn(w);
        // The listing is built whole before it is printed, so an exception while building it
        // leaves no partial listing behind.
        print_summary(json ? listing_json(procs) : listing_text(procs));
        // Neither warnings nor an empty listing change the status.
        return 0;
    });
}

} // namespace vesk::host
