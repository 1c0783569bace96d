// The example as its own host: loads a PNG into a host core, runs this same executable as the
// plug-in in interactive mode, and saves the result when asked to.
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "examples/kit_example.h"
#include "host/core/host_core.h"
#include "host/image/image_files.h"
#include "host/plugins/plugin_process.h"

namespace {

using namespace vesk::host;
using vesk::protocol::Value;

int usage(const char *program) {
    std::fprintf(stderr,
                 "usage: %s [IMAGE.png] [-o OUTPUT.png]\n"
                 "Shows every widget of the widget kit in one dialog over IMAGE (default: %s);\n"
                 "OK applies the effect and, with -o, saves the result.\n",
                 program, VESK_EXAMPLE_IMAGE);
    return 2;
}

// The path comes from the kernel's link to the running program, so it does not depend on argv[0]
// or the working directory. An empty string means the link could not be read.
std::string own_executable() {
    std::vector<char> path(4096);
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    // readlink writes no terminating zero, so the string is built from the returned length.
    return n > 0 ? std::string(path.data(), size_t(n)) : std::string();
}

Value int_value(int32_t type, int32_t i) {
    Value v;
    v.type = type;
    v.i = i;
    return v;
}

} // namespace

int kit_example_host(int argc, char *argv[]) {
    std::string input = VESK_EXAMPLE_IMAGE, output;
    for (int i = 1; i < argc; i++) {
        // A trailing -o with no path after it fails this test and, because it starts with a dash,
        // ends in the usage message with status 2. If several images are given, the last one wins.
        if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc)
            output = argv[++i];
        else if (argv[i][0] != '-')
            input = argv[i];
        else
            return usage(argv[0]);
    }

    // Decoded straight into the layer's shared memory, without a copy.
    HostCore core;
    OneLayerImage made;
    std::string host_error;
    // The loader passes the decoded size and gets back the memory to fill. The layer therefore
    // takes its size from the PNG: 4 channels make an RGBA image, any other count an RGB one.
    auto into_layer = [&](uint32_t width, uint32_t height, uint32_t channels) {
        made = core.create_one_layer_image("Background", width, height,
                                           channels == 4 ? RGBA_IMAGE : RGB_IMAGE, host_error);
        return made.pixels;
    };
    RasterView loaded;
    std::vector<std::string> warnings;
    std::string error;
    if (!load_png_into(input, LoadOptions{}, into_layer, loaded, warnings, error)) {
        // A message in host_error means that creating the layer failed; otherwise the loader's own
        // error is shown.
        if (host_error.empty())
            std::fprintf(stderr, "kit_example: %s\n", error.c_str());
        else
            std::fprintf(stderr, "kit_example: %s: %s\n", input.c_str(), host_error.c_str());
        return 1;
    }
    for (const std::string &w : warnings)
        std::fprintf(stderr, "kit_example: warning: %s\n", w.c_str());
    const int32_t image = made.image, layer = made.layer;

    // The values follow the parameter order in example_query; example_run answers any count but
    // three with a calling error.
    RunResult r = run_plugin(core, own_executable(), KIT_EXAMPLE_PROCEDURE,
                             {int_value(PARAM_INT32, RUN_INTERACTIVE),
                              int_value(PARAM_IMAGE, image), int_value(PARAM_DRAWABLE, layer)},
                             RunOptions{});
    if (!r.ok) {
        std::fprintf(stderr, "kit_example: %s\n", r.error.c_str());
        return 1;
    }
    // example_run reports a dialog closed without OK as an execution error, so a run can be ok and
    // still land here, with exit status 0 and no file written.
    if (r.returns.empty() || r.returns[0].i != STATUS_SUCCESS) {
        std::printf("cancelled: the image is unchanged\n");
        return 0;
    }
    std::printf("applied the effect\n");
    if (output.empty())
        return 0;
    // Fetched by id after the run, so the saved view describes the layer as it is now.
    const Layer *l = core.layer(layer);
    if (!save_png(output,
                  RasterView(l->width, l->height, l->bpp, l->pixels.data(), l->pixels.size()),
                  error)) {
        std::fprintf(stderr, "kit_example: %s\n", error.c_str());
        return 1;
    }
    std::printf("wrote %s\n", output.c_str());
    return 0;
}
