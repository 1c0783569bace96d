// A host core holding one image of one layer, for tests of the core and of plug-ins run on it.
#ifndef VESK_TESTS_HOST_FIXTURE_H
#define VESK_TESTS_HOST_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/host_core.h"
#include "hostlib/host.h"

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

#endif
