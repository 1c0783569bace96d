#include "host/steps/image_output.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <vector>

#include "host/base/failure.h"
#include "host/base/signal_cleanup.h"
#include "host/core/progress.h"
#include "host/steps/preflight.h"
#include "host/steps/procedure_run.h"
#include "hostlib/unique_fd.h"

namespace vesk::host {

std::vector<OutputLayer> output_layers(HostCore &core, const LoadedImage &li) {
    const Image *im = core.image(li.image);
    const Layer *mask = new_layer_of(core, li);
    std::vector<OutputLayer> layers;
    for (int32_t id : im->layers) {
        const Layer *l = core.layer(id);
        layers.push_back({l->name, layer_view(*l), l->opacity, l->visible});
        if (id == li.layer) // the input's layer, whose 16-bit samples outputs keep
            layers.back().deep = &li.extras.deep;
        // A fixed pixel is the mask's colour at the input's alpha, as it is in place.
        if (l == mask)
            layers.back().mode = LayerMode::Replace;
    }
    return layers;
}

namespace {

// The bar of the pass is complete by now: writing shows one of its own.
SaveOptions save_options(const std::string &path, unsigned threads, TerminalProgress &bar) {
    SaveOptions opt;
    opt.threads = threads;
    bar.init("Writing " + std::filesystem::path(path).filename().string());
    opt.progress = [&bar](uint64_t done, uint64_t rows) { bar.update(double(done) / rows); };
    return opt;
}

const char *const STDOUT_NAME = "standard output";

void copy_to_stdout(int from) {
    std::vector<uint8_t> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw Failure{2, std::string(STDOUT_NAME) +
                                 ": cannot read back the image: " + std::strerror(errno)};
        if (got == 0)
            return;
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = ::write(STDOUT_FILENO, buffer.data() + put, size_t(got - put));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw Failure{2, std::string("cannot write to standard output: ") +
                                     std::strerror(errno)};
            put += n;
        }
    }
}

// The PNG is written to a temporary file first, as any output is, then copied out: the image
// reaches the pipe whole or not at all, and a broken pipe leaves no file behind.
void save_to_stdout(const std::vector<OutputLayer> &layers, uint32_t width, uint32_t height,
                    const SaveOptions &opt) {
    std::string path;
    vesk::UniqueFd made(scratch_file(".png", path, STDOUT_NAME));
    made.reset();
    std::string error;
    const bool ok = save_image(path, layers, width, height, opt, error);
    vesk::UniqueFd encoded(ok ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1);
    const int open_errno = errno;
    {
        auto hold = hold_signal_cleanup();
        ::unlink(path.c_str());
        untrack_temporary(path);
    }
    if (!ok) {
        for (size_t at = 0; (at = error.find(path, at)) != std::string::npos;
             at += std::strlen(STDOUT_NAME))
            error.replace(at, path.size(), STDOUT_NAME);
        throw Failure{2, error};
    }
    if (!encoded.valid())
        throw Failure{2, std::string(STDOUT_NAME) +
                             ": cannot read back the image: " + std::strerror(open_errno)};
    copy_to_stdout(encoded.get());
}

} // namespace

void save_output(HostCore &core, const LoadedImage &li, const std::string &path, unsigned threads,
                 bool quiet) {
    TerminalProgress bar(!quiet);
    SaveOptions opt = save_options(path == "-" ? STDOUT_NAME : path, threads, bar);
    opt.chunks = &li.extras.chunks; // the input's metadata
    const Image *im = core.image(li.image);
    std::vector<OutputLayer> layers = output_layers(core, li);
    if (path == "-")
        return save_to_stdout(layers, im->width, im->height, opt);
    std::string error;
    if (!save_image(path, layers, im->width, im->height, opt, error))
        throw Failure{2, error};
}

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
