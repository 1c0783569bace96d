// The arguments of plug_in_vesk, for the test plug-ins that register it in place of the real
// one: the same names and kinds, so that the host calls them as it calls the filter.
#ifndef VESK_TESTS_PLUGIN_PARAMS_H
#define VESK_TESTS_PLUGIN_PARAMS_H

#include "hostlib/host.h"

inline GParamDef vesk_params[] = {
    {PARAM_INT32, (char *)"run_mode", (char *)"run mode"},
    {PARAM_IMAGE, (char *)"image", (char *)"image"},
    {PARAM_DRAWABLE, (char *)"drawable", (char *)"drawable"},
    {PARAM_INT32, (char *)"mode", (char *)"mode"},
    {PARAM_INT32, (char *)"action", (char *)"action"},
    {PARAM_INT32, (char *)"new_layerp", (char *)"new layer"},
};
constexpr int N_VESK_PARAMS = int(sizeof vesk_params / sizeof vesk_params[0]);

#endif
