// The pixel loop in process over a 24-megapixel RGB buffer: the plain loop beside the fast one
// with each kernel set, the unsafe-pixel test alone, and a plain copy of the same bytes.
// Arguments: the content (0 photo-like, 1 few colours, 2 all distinct) and the action.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/bench_content.h"
#include "plugin/vesk.h"
#include "signal/fast_kernels.h"
#include "signal/scan_row.h"
#include "signal/video_signal.h"

namespace {

using vesk::bench::Content;

// Every timed figure rests on a source image from the lazily built cache in content(), fetched
// before the timing loop so that making it is never measured. The scan and unsafe-test benchmarks
// also build the NTSC tables first. Three scan benchmarks share one template and differ just in
// row function and kernel set, so their rates compare directly, and set_rate turns iterations into
// pixels per second for all of them.
constexpr size_t kWidth = 6000, kHeight = 4000, kPixels = kWidth * kHeight;

// The index is also the Content value, so it must be 0 to 2. An empty slot means not made yet;
// each filled one holds 72 MB until exit.
const std::vector<uint8_t> &content(int which) {
    static std::vector<uint8_t> made[3];
    std::vector<uint8_t> &b = made[which];
    if (b.empty()) {
        b.resize(kPixels * 3);
        vesk::bench::make_content(Content(which), STANDARD_NTSC, b.data(), kWidth, kHeight, 3);
    }
    return b;
}

// Call it after the timing loop, when the iteration count is final: 10 iterations count as 240
// million pixels, which the library divides by the time taken.
void set_rate(benchmark::State &state) {
    state.counters["Mpixels"] = benchmark::Counter(
        static_cast<double>(kPixels) * static_cast<double>(state.iterations()) / 1e6,
        benchmark::Counter::kIsRate);
}

// The loop into a new layer, as scan_image runs it, with the given row function and kernels.
template <bool fast> void run_loop(benchmark::State &state, const FastKernels *kernels) {
    const std::vector<uint8_t> &src = content(int(state.range(0)));
    std::vector<uint8_t> dst(kPixels * 4);
    build_signal_tables(STANDARD_NTSC);
    for (auto _ : state) {
        // A fresh state for each iteration keeps anything remembered from the last image out of
        // this one.
        ScanState st;
        scan_state_init(&st, STANDARD_NTSC, int(state.range(1)), 3, 1);
        // Set after initialisation so that this choice is the one in force; null keeps the kernels
        // already there.
        if (kernels != nullptr)
            st.kernels = kernels;
        // The row function's result moves the output pointer, so rows must run in order.
        unsigned char *t = dst.data();
        for (size_t y = 0; y < kHeight; y++)
            t += fast ? scan_row_fast(&st, t, src.data() + y * kWidth * 3, kWidth)
                      : scan_row(&st, t, src.data() + y * kWidth * 3, kWidth);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    set_rate(state);
}

void BM_PlainLoop(benchmark::State &state) {
    run_loop<false>(state, nullptr);
}
void BM_FastLoopPortable(benchmark::State &state) {
    run_loop<true>(state, &portable_kernels);
}
void BM_FastLoopBest(benchmark::State &state) {
    run_loop<true>(state, best_fast_kernels());
}

// The first argument picks the content and the second the action; saturation is timed on the
// distinct colours alone.
void loop_args(benchmark::internal::Benchmark *b) {
    for (int c = 0; c < 3; c++)
        b->Args({c, ACTION_REDUCE_LUMINANCE});
    b->Args({2, ACTION_REDUCE_SATURATION});
    b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_PlainLoop)->Apply(loop_args);
BENCHMARK(BM_FastLoopPortable)->Apply(loop_args);
BENCHMARK(BM_FastLoopBest)->Apply(loop_args);

void BM_PixelIsUnsafe(benchmark::State &state) {
    const std::vector<uint8_t> &src = content(int(state.range(0)));
    build_signal_tables(STANDARD_NTSC);
    for (auto _ : state) {
        size_t unsafe = 0;
        const uint8_t *p = src.data();
        for (size_t i = 0; i < kPixels; i++, p += 3)
            unsafe += static_cast<size_t>(pixel_is_unsafe(p[0], p[1], p[2]));
        // Using the count keeps the compiler from dropping the loop.
        benchmark::DoNotOptimize(unsafe);
    }
    set_rate(state);
}
BENCHMARK(BM_PixelIsUnsafe)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_PlainCopy(benchmark::State &state) {
    const std::vector<uint8_t> &src = content(0);
    // Filling with 1 touches the memory beforehand, so page faults stay out of the copy time.
    std::vector<uint8_t> dst(src.size(), 1);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    set_rate(state);
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
