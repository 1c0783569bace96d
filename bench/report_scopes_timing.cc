// What a report's picture and its scopes cost where a 1080p frame is: the thumbnail beside the
// vectorscope and waveform of the same frame, each encoded as a PNG.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/bench_content.h"
#include "host/report/report_picture.h"
#include "host/report/scopes.h"

namespace {

using namespace vesk::host;

struct Frame {
    static constexpr uint32_t w = 1920, h = 1080;
    std::vector<uint8_t> pixels = std::vector<uint8_t>(size_t(w) * h * 3);
    std::vector<uint8_t> marks = std::vector<uint8_t>(size_t(w) * h * 4, 0);
    Frame() {
        vesk::bench::make_content(vesk::bench::Content::Photo, 0, pixels.data(), w, h, 3);
        for (size_t i = 0; i < marks.size(); i += 4 * 97)
            marks[i + 3] = 255; // about one pixel in a hundred unsafe
    }
    RasterView image() const { return RasterView(w, h, 3, pixels.data(), pixels.size()); }
    RasterView marked() const { return RasterView(w, h, 4, marks.data(), marks.size()); }
};

const Frame &frame() {
    static const Frame f;
    return f;
}

void BM_Picture(benchmark::State &state) {
    const Frame &f = frame();
    for (auto _ : state)
        benchmark::DoNotOptimize(report_picture(f.image(), f.marked()));
    state.SetItemsProcessed(state.iterations());
}

void BM_Scopes(benchmark::State &state) {
    const Frame &f = frame();
    size_t bytes = 0;
    for (auto _ : state) {
        const ReportScopes s = report_scopes(f.image(), f.marked(), Standard::Ntsc, {}, 320);
        bytes = s.vectorscope.png.size() + s.waveform.png.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["png_bytes"] = double(bytes);
    state.SetItemsProcessed(state.iterations());
}

// The counts alone, each scope's in a pass of its own, without drawing or encoding.
void BM_Counts(benchmark::State &state) {
    const Frame &f = frame();
    for (auto _ : state) {
        if (state.range(0) == 0)
            benchmark::DoNotOptimize(
                vectorscope_counts(f.image(), f.marked(), Standard::Ntsc, {}, VECTORSCOPE_SIDE));
        else
            benchmark::DoNotOptimize(
                waveform_counts(f.image(), f.marked(), Standard::Ntsc, {}, 320, WAVEFORM_HEIGHT));
    }
    state.SetLabel(state.range(0) == 0 ? "vectorscope" : "waveform");
}

BENCHMARK(BM_Picture)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scopes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Counts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
