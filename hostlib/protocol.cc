/*
 * Turns procedure parameters, return values and definitions into frame fields and back. Values
 * pass through one tagged form: GParam arrays are converted to it before writing and rebuilt from
 * it after reading, so both ends share a single encoding. The classification of a type number into
 * integer, float or string drives each conversion, and the reader and writer functions must
 * therefore list their fields in the same order. Failures are recorded in the Reader, which the
 * callers can ask for the reason.
 */
#include "hostlib/protocol.h"

namespace vesk::protocol {

using limits::MAX_TABLE;
using wire::Reader;
using wire::Writer;

// Ids and status travel as plain integers. A type added here also needs its GParam member handled
// in from_param and read_params, unless d_int32, d_float or d_string already holds it.
ValueKind value_kind(int32_t type) {
    switch (type) {
    case PARAM_INT32:
    case PARAM_INT16:
    case PARAM_INT8:
    case PARAM_IMAGE:
    case PARAM_LAYER:
    case PARAM_CHANNEL:
    case PARAM_DRAWABLE:
    case PARAM_STATUS: return ValueKind::Integer;
    case PARAM_FLOAT: return ValueKind::Float;
    case PARAM_STRING: return ValueKind::String;
    default: return ValueKind::Unknown;
    }
}

static void write_value(Writer &w, const Value &v) {
    w.i32(v.type);
    switch (value_kind(v.type)) {
    case ValueKind::Integer: w.i32(v.i); break;
    case ValueKind::Float: w.f64(v.f); break;
    case ValueKind::String: w.str(v.s); break;
    // Only the type goes out, and read_value refuses it at the other end.
    case ValueKind::Unknown: break;
    }
}

static void refuse_type(Reader &r, int32_t type) {
    r.refuse("a value of unknown type " + std::to_string(type));
}

static bool read_value(Reader &r, Value &v) {
    v.type = r.i32();
    switch (value_kind(v.type)) {
    case ValueKind::Integer: v.i = r.i32(); break;
    case ValueKind::Float: v.f = r.f64(); break;
    case ValueKind::String: v.s = r.str(); break;
    case ValueKind::Unknown: refuse_type(r, v.type); break;
    }
    return r.ok();
}

void write_values(Writer &w, const std::vector<Value> &values) {
    w.u32(static_cast<uint32_t>(values.size()));
    for (const Value &v : values)
        write_value(w, v);
}

bool read_values(Reader &r, std::vector<Value> &values) {
    uint32_t n = r.u32();
    // Checked before the table is allocated; this also returns false when the count itself was cut
    // short. 256 entries pass, 257 do not.
    if (!r.limit(n, MAX_TABLE))
        return false;
    values.assign(n, Value{});
    for (Value &v : values)
        if (!read_value(r, v))
            return false;
    return true;
}

static Value from_param(const GParam &p) {
    Value v;
    v.type = p.type;
    switch (value_kind(p.type)) {
    case ValueKind::Integer:
        // Narrow types are widened so that the host sees one integer field.
        v.i = p.type == PARAM_INT16  ? p.data.d_int16
              : p.type == PARAM_INT8 ? p.data.d_int8
                                     : p.data.d_int32;
        break;
    case ValueKind::Float: v.f = p.data.d_float; break;
    // A null string is sent as an empty one, so the receiver cannot tell them apart.
    case ValueKind::String: v.s = p.data.d_string ? p.data.d_string : ""; break;
    case ValueKind::Unknown: break;
    }
    return v;
}

void write_params(Writer &w, const GParam *params, int n) {
    std::vector<Value> values;
    for (int i = 0; i < n; i++)
        values.push_back(from_param(params[i]));
    write_values(w, values);
}

bool read_params(Reader &r, std::vector<GParam> &params, std::vector<std::string> &strings) {
    std::vector<Value> values;
    if (!read_values(r, values))
        return false;
    // Clearing strings invalidates the string pointers of params filled by an earlier call with
    // the same vector.
    strings.clear();
    strings.reserve(values.size()); // no reallocation: params point into it
    params.assign(values.size(), GParam{});
    for (size_t i = 0; i < values.size(); i++) {
        GParam &p = params[i];
        const Value &v = values[i];
        p.type = static_cast<GParamType>(v.type);
        switch (value_kind(v.type)) {
        case ValueKind::Integer:
            // Undoes the widening of from_param. A number outside the narrow type is cut to its
            // low bits: 300 sent as PARAM_INT8 arrives as 44.
            if (v.type == PARAM_INT16)
                p.data.d_int16 = static_cast<int16_t>(v.i);
            else if (v.type == PARAM_INT8)
                p.data.d_int8 = static_cast<int8_t>(v.i);
            else
                p.data.d_int32 = v.i;
            break;
        case ValueKind::Float: p.data.d_float = v.f; break;
        case ValueKind::String:
            strings.push_back(v.s);
            // Points into the stored string, not into v, because values is gone when this function
            // returns.
            p.data.d_string = strings.back().data();
            break;
        case ValueKind::Unknown: return false;
        }
    }
    return true;
}

std::vector<ParamDefinition> param_definitions(const GParamDef *defs, int n) {
    std::vector<ParamDefinition> out;
    for (int i = 0; i < n; i++)
        out.push_back({defs[i].type, defs[i].name ? defs[i].name : "",
                       defs[i].description ? defs[i].description : ""});
    return out;
}

static bool read_param_defs(Reader &r, std::vector<ParamDefinition> &defs) {
    uint32_t n = r.u32();
    if (!r.limit(n, MAX_TABLE))
        return false;
    defs.assign(n, ParamDefinition{});
    for (ParamDefinition &d : defs) {
        d.type = r.i32();
        d.name = r.str();
        d.description = r.str();
        // If a string above already failed, refuse keeps that earlier reason.
        if (value_kind(d.type) == ValueKind::Unknown)
            refuse_type(r, d.type);
        if (!r.ok())
            return false;
    }
    return r.ok();
}

void write_procedure(Writer &w, const ProcedureDefinition &p) {
    w.str(p.name).str(p.blurb).str(p.help).str(p.author).str(p.copyright).str(p.date);
    w.str(p.menu_path).str(p.image_types).i32(p.type);
    auto defs = [&w](const std::vector<ParamDefinition> &v) {
        w.u32(static_cast<uint32_t>(v.size()));
        for (const ParamDefinition &d : v)
            w.i32(d.type).str(d.name).str(d.description);
    };
    // Parameters come before return values, as read_procedure expects; swapping them would still
    // parse but exchange the two tables.
    defs(p.params);
    defs(p.return_vals);
}

bool read_procedure(Reader &r, ProcedureDefinition &p) {
    p.name = r.str();
    p.blurb = r.str();
    p.help = r.str();
    p.author = r.str();
    p.copyright = r.str();
    p.date = r.str();
    p.menu_path = r.str();
    p.image_types = r.str();
    p.type = r.i32();
    // Bytes after the last table do not fail this; a caller that wants the whole payload used must
    // check finish().
    return read_param_defs(r, p.params) && read_param_defs(r, p.return_vals) && r.ok();
}

} // namespace vesk::protocol
