// A host core holding one image of one layer, for tests that run a plug-in against it.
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
    f.image = f.core.create_image(w, h);
    f.layer = f.core.create_layer(f.image, "Background", w, h, type, 100, NORMAL_MODE, error);
    ASSERT_GE(f.layer, 0) << error;
    ASSERT_TRUE(f.core.add_layer(f.image, f.layer, 0, error)) << error;
    vesk::host::Layer *l = f.core.layer(f.layer);
    ASSERT_EQ(l->pixels.size(), pixels.size());
    std::memcpy(l->pixels.data(), pixels.data(), pixels.size());
}

inline std::vector<uint8_t> pixels_of(vesk::host::HostCore &core, int32_t id) {
    vesk::host::Layer *l = core.layer(id);
    return {l->pixels.data(), l->pixels.data() + l->pixels.size()};
}

#endif
