// Runs per second of the real plug-in on small and 1080p images: a process started for each
// run, one process kept for all of them, and a pool of kept processes on every core. Prints
// one table; asserts nothing.
//
// The one-process columns time the runs alone (the image is put in its host core beforehand);
// the pool's column is the wall-clock time of all its jobs, each of which makes its own core.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_content.h"
#include "host/base/cores.h"
#include "host/core/host_core.h"
#include "host/plugins/plugin_pool.h"
#include "host/plugins/plugin_process.h"
#include "hostlib/host.h"
#include "plugin/vesk.h"

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;

const std::string kPlugin = VESK_BENCH_PLUGIN;

struct Size {
    uint32_t width, height;
    int runs;
};

struct Prepared {
    host::HostCore core;
    std::vector<protocol::Value> params;
};

void prepare(Prepared &p, const Size &s, const std::vector<uint8_t> &pixels) {
    std::string error;
    host::OneLayerImage made =
        p.core.create_one_layer_image("Background", s.width, s.height, RGB_IMAGE, error);
    if (made.pixels == nullptr) {
        std::fprintf(stderr, "kept_process: %s\n", error.c_str());
        std::exit(1);
    }
    std::memcpy(made.pixels, pixels.data(), pixels.size());
    const int32_t types[] = {PARAM_INT32, PARAM_IMAGE, PARAM_DRAWABLE,
                             PARAM_INT32, PARAM_INT32, PARAM_INT32};
    const int32_t values[] = {RUN_NONINTERACTIVE,      made.image, made.layer, STANDARD_NTSC,
                              ACTION_REDUCE_LUMINANCE, 1};
    for (int i = 0; i < 6; i++) {
        protocol::Value v;
        v.type = types[i];
        v.i = values[i];
        p.params.push_back(v);
    }
}

void check(const host::RunResult &r) {
    if (!r.ok || !r.refusals.empty()) {
        std::fprintf(stderr, "kept_process: %s\n", r.ok ? "a call was refused" : r.error.c_str());
        std::exit(1);
    }
}

// Runs per second of `runs` runs through `run`, timing the runs alone.
double timed_runs(const Size &s, const std::vector<uint8_t> &pixels,
                  const std::function<host::RunResult(Prepared &)> &run) {
    double seconds = 0;
    for (int i = 0; i < s.runs; i++) {
        Prepared p;
        prepare(p, s, pixels);
        auto start = Clock::now();
        host::RunResult r = run(p);
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        check(r);
    }
    return s.runs / seconds;
}

double pool_runs(const Size &s, const std::vector<uint8_t> &pixels, unsigned processes) {
    host::PluginPool pool(kPlugin, {processes, 0});
    const int runs = s.runs * int(processes);
    auto start = Clock::now();
    for (int i = 0; i < runs; i++)
        pool.submit({[&](host::PluginProcess &process) {
                         Prepared p;
                         prepare(p, s, pixels);
                         check(process.run(p.core, PLUG_IN_NAME, p.params, {}));
                     },
                     {}});
    pool.drain();
    return runs / std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main() {
    const unsigned cores = host::available_cores();
    const Size sizes[] = {{64, 64, 300}, {1920, 1080, 40}};
    std::printf("Runs per second of plug_in_vesk (NTSC, reduce luminance, new layer, photo-like "
                "RGB)\n");
    std::printf("%-12s %14s %14s %9s %14s %14s\n", "image", "fresh process", "kept process",
                "speed-up", "pool of 1", "pool of all");
    for (const Size &s : sizes) {
        std::vector<uint8_t> pixels(size_t(s.width) * s.height * 3);
        bench::make_content(bench::Content::Photo, STANDARD_NTSC, pixels.data(), s.width, s.height,
                            3);
        const double fresh = timed_runs(s, pixels, [](Prepared &p) {
            return host::run_plugin(p.core, kPlugin, PLUG_IN_NAME, p.params, {});
        });
        host::PluginProcess kept(kPlugin);
        const double again = timed_runs(
            s, pixels, [&](Prepared &p) { return kept.run(p.core, PLUG_IN_NAME, p.params, {}); });
        const double one = pool_runs(s, pixels, 1);
        const double all = pool_runs(s, pixels, cores);
        char name[32];
        std::snprintf(name, sizeof name, "%u x %u", s.width, s.height);
        std::printf("%-12s %14.1f %14.1f %8.1fx %14.1f %14.1f\n", name, fresh, again, again / fresh,
                    one, all);
    }
    std::printf("(pool of all: %u processes, one per core this process may use)\n", cores);
    return 0;
}
