// The typed contents of frames that both ends share: parameter values and parameter
// definitions. A value is written as its type, then its 32-bit integer, its double or its
// string, as the type says; an unknown type makes the frame malformed.
#ifndef VESK_HOSTLIB_PROTOCOL_H
#define VESK_HOSTLIB_PROTOCOL_H

#include <cstdint>
#include <string>
#include <vector>

#include "hostlib/host.h"
#include "hostlib/wire.h"

namespace vesk::protocol {

// One parameter or return value as the host holds it.
struct Value {
    int32_t type = PARAM_INT32;
    int32_t i = 0; // every integer-valued type: ints, ids, status
    double f = 0;  // PARAM_FLOAT
    std::string s; // PARAM_STRING
};

struct ParamDefinition {
    int32_t type = PARAM_INT32;
    std::string name;
    std::string description;
};

struct ProcedureDefinition {
    std::string name, blurb, help, author, copyright, date, menu_path, image_types;
    int32_t type = PROC_PLUG_IN;
    std::vector<ParamDefinition> params;
    std::vector<ParamDefinition> return_vals;
};

enum class ValueKind { Integer, Float, String, Unknown };
ValueKind value_kind(int32_t type);

void write_values(wire::Writer &w, const std::vector<Value> &values);
bool read_values(wire::Reader &r, std::vector<Value> &values);

std::vector<ParamDefinition> param_definitions(const GParamDef *defs, int n);

// The plug-in's side: GParam arrays. Strings read are kept in strings, which must outlive
// the params.
void write_params(wire::Writer &w, const GParam *params, int n);
bool read_params(wire::Reader &r, std::vector<GParam> &params, std::vector<std::string> &strings);

void write_procedure(wire::Writer &w, const ProcedureDefinition &p);
bool read_procedure(wire::Reader &r, ProcedureDefinition &p);

} // namespace vesk::protocol

#endif
