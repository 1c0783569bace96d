// What measuring the peaks costs beside a check: count_unsafe and measure_peaks over the same
// pictures (1080p and 2160p, photo-like and noise), on a pool of the strict plug-in's processes
// over every core, and on one kept process. Prints one table; asserts nothing.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_content.h"
#include "host/base/cores.h"
#include "host/plugins/plugin_pool.h"
#include "host/plugins/plugin_runner.h"
#include "host/steps/peaks_procedure.h"
#include "host/steps/scan_procedure.h"

namespace {

using namespace vesk::host;
using namespace vesk::bench;
using Clock = std::chrono::steady_clock;

const std::string kPlugin = VESK_BENCH_STRICT_PLUGIN;

template <typename F> double best_of(int runs, F &&f) {
    double best = 1e30;
    for (int i = 0; i < runs; i++) {
        const auto t = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t).count());
    }
    return best;
}

} // namespace

int main() {
    Procedure check, measure;
    check.def.name = STRICT_PLUG_IN_NAME;
    check.plugin_path = measure.plugin_path = kPlugin;
    measure.def.name = MEASURE_PLUG_IN_NAME;
    // The parameter table that scan_params types the strict run's parameters by.
    const int32_t types[] = {PARAM_INT32, PARAM_IMAGE, PARAM_DRAWABLE, PARAM_INT32,
                             PARAM_INT32, PARAM_INT32, PARAM_FLOAT,    PARAM_FLOAT};
    for (int32_t t : types)
        check.def.params.push_back({t, "", ""});
    const UnsafeTest test(Standard::Ntsc, IreLimits{});
    struct Case {
        Content content;
        uint32_t width, height;
    };
    const Case cases[] = {{Content::Photo, 1920, 1080},
                          {Content::Photo, 3840, 2160},
                          {Content::Noise, 1920, 1080},
                          {Content::Noise, 3840, 2160}};
    std::printf("%-6s %-10s %-6s %10s %10s %7s\n", "", "", "", "check", "measure", "share");
    for (const Case &c : cases) {
        std::vector<uint8_t> pixels(size_t(c.width) * c.height * 3);
        make_content(c.content, 0, pixels.data(), c.width, c.height, 3);
        const RasterView colours(c.width, c.height, 3, pixels.data(), pixels.size());
        for (bool pooled : {true, false}) {
            PluginPool pool(kPlugin, PoolOptions{pooled ? available_cores() : 1, 0});
            RunLimits limits{0, true, nullptr, &pool};
            const double counted =
                best_of(5, [&] { count_unsafe(check, colours, test, limits, "bench"); });
            const double measured =
                best_of(5, [&] { measure_peaks(measure, colours, test, limits, "bench"); });
            std::printf("%-6s %4ux%-5u %-6s %8.1f ms %7.1f ms %6.1f %%\n", content_name(c.content),
                        c.width, c.height, pooled ? "pool" : "one", counted * 1e3, measured * 1e3,
                        100 * measured / counted);
        }
    }
    return 0;
}
