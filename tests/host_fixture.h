// A host core holding one image of one layer, for tests of the core and of plug-ins run on it.
#ifndef VESK_TESTS_HOST_FIXTURE_H
#define VESK_TESTS_HOST_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/core/host_core.h"
#include "hostlib/host.h"
#include "hostlib/protocol.h"

struct HostImage {
    vesk::host::HostCore core;
    int32_t image = -1, layer = -1;
};

// Fills f with a w x h image whose one layer, "Background", holds pixels (bpp bytes each).
inline void make_host_image(HostImage &f, uint32_t w, uint32_t h, int type,
                            const std::vector<uint8_t> &pixels) {
    std::string error;
    const vesk::host::OneLayerImage made =
        f.core.create_one_layer_image("Background", w, h, type, error);
    ASSERT_NE(made.pixels, nullptr) << error;
    f.image = made.image;
    f.layer = made.layer;
    ASSERT_EQ(f.core.layer(f.layer)->pixels.size(), pixels.size());
    std::memcpy(made.pixels, pixels.data(), pixels.size());
}

inline std::vector<uint8_t> pixels_of(vesk::host::HostCore &core, int32_t id) {
    vesk::host::Layer *l = core.layer(id);
    return {l->pixels.data(), l->pixels.data() + l->pixels.size()};
}

// A run's arguments given as integers, typed as the filter's are: the run mode, the image and the
// drawable, then integers.
inline std::vector<vesk::protocol::Value> int_params(const std::vector<int32_t> &v) {
    std::vector<vesk::protocol::Value> out;
    for (size_t i = 0; i < v.size(); i++) {
        vesk::protocol::Value x;
        x.type = i == 1 ? PARAM_IMAGE : i == 2 ? PARAM_DRAWABLE : PARAM_INT32;
        x.i = v[i];
        out.push_back(x);
    }
    return out;
}

#endif
