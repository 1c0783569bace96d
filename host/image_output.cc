#include "host/image_output.h"

#include "host/command_failure.h"
#include "host/preflight.h"

namespace vesk::host {

std::vector<OutputLayer> output_layers(HostCore &core, const LoadedImage &li) {
    const Image *im = core.image(li.image);
    std::vector<OutputLayer> layers;
    for (int32_t id : im->layers) {
        const Layer *l = core.layer(id);
        layers.push_back({l->name, layer_view(*l), l->opacity, l->visible});
    }
    return layers;
}

void save_output(HostCore &core, const LoadedImage &li, const std::string &path) {
    const Image *im = core.image(li.image);
    std::vector<OutputLayer> layers = output_layers(core, li);
    std::string error;
    bool ok = lower_extension(path) == ".ora"
                  ? save_ora(path, layers, im->width, im->height, error)
                  : save_flattened_png(path, layers, im->width, im->height, error);
    if (!ok)
        throw Failure{2, error};
}

void save_mask(const Layer &mask, const std::string &path) {
    std::string error;
    if (!save_png(path, layer_view(mask), error))
        throw Failure{2, error};
}

} // namespace vesk::host
