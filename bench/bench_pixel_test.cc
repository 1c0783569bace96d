// The unsafe-pixel test over a 24-megapixel RGB buffer, beside a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "plugin/vesk.h"
#include "signal/video_signal.h"

namespace {

constexpr size_t kWidth = 6000, kHeight = 4000, kPixels = kWidth * kHeight;

// Varied content: smooth gradients with a deterministic speckle, so that both branches of the
// test and many distinct colours occur.
const std::vector<uint8_t> &varied_rgb() {
    static std::vector<uint8_t> buf = [] {
        std::vector<uint8_t> b(kPixels * 3);
        uint32_t seed = 12345;
        for (size_t y = 0; y < kHeight; y++)
            for (size_t x = 0; x < kWidth; x++) {
                seed = seed * 1664525u + 1013904223u;
                uint8_t *p = &b[(y * kWidth + x) * 3];
                p[0] = static_cast<uint8_t>(x * 255 / kWidth);
                p[1] = static_cast<uint8_t>(y * 255 / kHeight);
                p[2] = static_cast<uint8_t>(seed >> 24);
            }
        return b;
    }();
    return buf;
}

void set_rate(benchmark::State &state) {
    state.counters["Mpixels"] = benchmark::Counter(
        static_cast<double>(kPixels) * static_cast<double>(state.iterations()) / 1e6,
        benchmark::Counter::kIsRate);
}

void BM_PixelIsUnsafe(benchmark::State &state) {
    const std::vector<uint8_t> &src = varied_rgb();
    build_signal_tables(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        size_t unsafe = 0;
        const uint8_t *p = src.data();
        for (size_t i = 0; i < kPixels; i++, p += 3)
            unsafe += static_cast<size_t>(pixel_is_unsafe(p[0], p[1], p[2]));
        benchmark::DoNotOptimize(unsafe);
    }
    set_rate(state);
}
BENCHMARK(BM_PixelIsUnsafe)->Arg(STANDARD_NTSC)->Arg(STANDARD_PAL)->Unit(benchmark::kMillisecond);

void BM_PlainCopy(benchmark::State &state) {
    const std::vector<uint8_t> &src = varied_rgb();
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
