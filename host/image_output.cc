#include "host/image_output.h"

#include <filesystem>

#include "host/command_failure.h"
#include "host/preflight.h"
#include "host/progress.h"

namespace vesk::host {

// Keeps the order of the image's own list of layers. The result points into core's layers and into
// li.extras, so both must stay alive and unchanged until the writer is done.
std::vector<OutputLayer> output_layers(HostCore &core, const LoadedImage &li) {
    const Image *im = core.image(li.image);
    std::vector<OutputLayer> layers;
    for (int32_t id : im->layers) {
        const Layer *l = core.layer(id);
        layers.push_back({l->name, layer_view(*l), l->opacity, l->visible});
        if (id == li.layer) // the input's layer, whose 16-bit samples outputs keep
            layers.back().deep = &li.extras.deep;
    }
    return layers;
}

namespace {

// The bar of the pass is complete by now: writing shows one of its own.
SaveOptions save_options(const std::string &path, unsigned threads, TerminalProgress &bar) {
    SaveOptions opt;
    opt.threads = threads;
    bar.init("Writing " + std::filesystem::path(path).filename().string());
    // The callback holds bar by reference, so bar must outlive the options. The cast keeps the
    // division from truncating: 50 of 200 rows gives 0.25, not 0.
    opt.progress = [&bar](uint64_t done, uint64_t rows) { bar.update(double(done) / rows); };
    return opt;
}

} // namespace

void save_output(HostCore &core, const LoadedImage &li, const std::string &path, unsigned threads,
                 bool quiet) {
    TerminalProgress bar(!quiet);
    SaveOptions opt = save_options(path, threads, bar);
    opt.chunks = &li.extras.chunks; // the input's metadata
    const Image *im = core.image(li.image);
    std::vector<OutputLayer> layers = output_layers(core, li);
    std::string error;
    bool ok = lower_extension(path) == ".ora"
                  ? save_ora(path, layers, im->width, im->height, opt, error)
                  : save_flattened_png(path, layers, im->width, im->height, opt, error);
    if (!ok)
        throw Failure{2, error};
}

// Calls save_png whatever the extension of path, unlike save_output, which chooses by it.
void save_mask(const Layer &mask, const std::string &path, unsigned threads, bool quiet,
               const std::vector<PngChunk> *chunks) {
    TerminalProgress bar(!quiet);
    SaveOptions opt = save_options(path, threads, bar);
    opt.chunks = chunks; // the input's metadata: the mask's colours are in its colour space
    std::string error;
    if (!save_png(path, layer_view(mask), opt, error))
        throw Failure{2, error};
}

} // namespace vesk::host
