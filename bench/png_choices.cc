// The measurements behind the compression every PNG is written with: for each kind of content,
// the size that each candidate (zlib level, strategy, row filters) gives against libpng's
// default settings on the same pixels, and the time it takes on every core. Prints the table;
// asserts nothing. The choice the host makes is marked '*'.
//
// Usage: png_choices [--width W --height H] [--threads N]
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_content.h"
#include "bench/libpng_defaults.h"
#include "host/base/cores.h"
#include "host/image/parallel_deflate.h"
#include "host/image/png_save.h"
#include "plugin/vesk.h"

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;

// The channel count has to suit the content, since it sets the size of the pixel buffer and is
// passed on to make_content and both encoders.
struct Kind {
    bench::Content content;
    uint32_t channels;
};

// The order here is the order of the table's columns: main fills images and baseline in this order
// and later pairs them by index.
const Kind KINDS[] = {{bench::Content::Photo, 3}, {bench::Content::Gradient, 3},
                      {bench::Content::Tiled, 3}, {bench::Content::Graphics, 3},
                      {bench::Content::Noise, 3}, {bench::Content::Mask, 4}};

// Each entry gives level, strategy and row filter, and some also set cheaper_when_close. A new
// entry adds a row and one compression per kind and repetition: these 20 over 6 kinds, best of 2,
// make 240 compressions.
const host::DeflateChoice CANDIDATES[] = {
    {6, Z_FILTERED, host::RowFilter::Adaptive}, // libpng's defaults
    {6, Z_FILTERED, host::RowFilter::Adaptive, true},
    {6, Z_DEFAULT_STRATEGY, host::RowFilter::Adaptive, true},
    {9, Z_FILTERED, host::RowFilter::Adaptive, true},
    {6, Z_FILTERED, host::RowFilter::Paeth, true},
    {6, Z_DEFAULT_STRATEGY, host::RowFilter::Adaptive},
    {9, Z_FILTERED, host::RowFilter::Adaptive},
    {5, Z_FILTERED, host::RowFilter::Adaptive},
    {4, Z_FILTERED, host::RowFilter::Adaptive},
    {3, Z_FILTERED, host::RowFilter::Adaptive},
    {3, Z_DEFAULT_STRATEGY, host::RowFilter::Adaptive},
    {2, Z_DEFAULT_STRATEGY, host::RowFilter::Adaptive},
    {1, Z_DEFAULT_STRATEGY, host::RowFilter::Adaptive},
    {6, Z_RLE, host::RowFilter::Adaptive},
    {6, Z_FILTERED, host::RowFilter::Paeth},
    {6, Z_FILTERED, host::RowFilter::Up},
    {6, Z_FILTERED, host::RowFilter::Sub},
    {6, Z_FILTERED, host::RowFilter::None},
    {3, Z_FILTERED, host::RowFilter::Paeth},
    {1, Z_DEFAULT_STRATEGY, host::RowFilter::Paeth},
};

const char *strategy_name(int s) {
    switch (s) {
    case Z_FILTERED: return "filtered";
    case Z_RLE: return "rle";
    case Z_DEFAULT_STRATEGY: return "default";
    }
    // Reached by zlib strategies without a case above, such as Z_HUFFMAN_ONLY; a candidate using
    // one needs a case here to be named in the table.
    return "?";
}

const char *filter_name(host::RowFilter f) {
    switch (f) {
    case host::RowFilter::None: return "none";
    case host::RowFilter::Sub: return "sub";
    case host::RowFilter::Up: return "up";
    case host::RowFilter::Average: return "average";
    case host::RowFilter::Paeth: return "paeth";
    case host::RowFilter::Adaptive: return "per-row";
    }
    return "?";
}

// Row source for deflate_rows. The context is the bench::Image that measure puts in job.rows, and
// the result points straight into its pixels, so no row is copied. Row 2 of a 6000-wide RGB image
// starts at byte 2 * 6000 * 3 = 36000. Widening y first keeps the product from wrapping at 32
// bits.
const uint8_t *image_row(const void *context, uint32_t y, uint8_t *) {
    const auto *image = static_cast<const bench::Image *>(context);
    return image->pixels.data() + size_t(y) * image->width * image->channels;
}

struct Measure {
    size_t bytes = 0;
    // Starts far above any real run, so the first repetition replaces it through std::min.
    double seconds = 1e9;
};

// Compresses the image anew in each repetition and keeps the shortest time, the one least
// disturbed by other work. The byte count is that of the last repetition. The job holds a pointer
// to the image, which must therefore outlive the call.
Measure measure(const bench::Image &image, const host::DeflateChoice &choice, unsigned threads,
                int repetitions) {
    Measure m;
    for (int i = 0; i < repetitions; i++) {
        host::DeflateJob job;
        job.width = image.width;
        job.height = image.height;
        job.channels = image.channels;
        job.rows = {image_row, &image};
        job.choice = choice;
        job.threads = threads;
        size_t bytes = 0;
        auto t = Clock::now();
        // The sink adds up sizes and drops the data, so neither storing nor writing the output is
        // part of the time.
        host::deflate_rows(job, [&](const uint8_t *, size_t size, uint32_t) {
            bytes += size;
            return true;
        });
        m.seconds = std::min(m.seconds, std::chrono::duration<double>(Clock::now() - t).count());
        m.bytes = bytes;
    }
    return m;
}

// All four fields count: the first two candidates differ in cheaper_when_close alone, and without
// that comparison both could be starred.
bool same(const host::DeflateChoice &a, const host::DeflateChoice &b) {
    return a.level == b.level && a.strategy == b.strategy && a.filter == b.filter &&
           a.cheaper_when_close == b.cheaper_when_close;
}

} // namespace

int main(int argc, char **argv) {
    uint32_t width = 6000, height = 4000;
    unsigned threads = host::available_cores();
    int repetitions = 2;
    // Arguments are taken in pairs. An unknown option is skipped together with its value, and a
    // last option without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--width")
            width = uint32_t(std::atoi(argv[i + 1]));
        else if (a == "--height")
            height = uint32_t(std::atoi(argv[i + 1]));
        else if (a == "--threads")
            threads = unsigned(std::atoi(argv[i + 1]));
        else if (a == "--repetitions")
            repetitions = std::max(1, std::atoi(argv[i + 1]));
    }
    std::printf("compression choices, %u x %u, %u threads, best of %d: size against libpng's "
                "defaults on the same pixels (target 1.1 at most), and seconds to filter and "
                "deflate\n\n",
                width, height, threads, repetitions);
    // Every image stays in memory so that all candidates see the pixels the baseline was made
    // from. At the default size that is five times 72 MB and one of 96 MB, 456 MB in all.
    std::vector<bench::Image> images;
    std::vector<size_t> baseline;
    std::vector<double> baseline_seconds;
    std::printf("%-30s", "");
    for (const Kind &k : KINDS)
        std::printf(" %17s", bench::content_name(k.content));
    std::printf("\n%-30s", "libpng defaults MB, s (1 thr)");
    for (const Kind &k : KINDS) {
        bench::Image image;
        image.width = width;
        image.height = height;
        image.channels = k.channels;
        image.pixels.resize(size_t(width) * height * k.channels);
        bench::make_content(k.content, STANDARD_NTSC, image.pixels.data(), width, height,
                            int(k.channels));
        // Must be a new vector for each kind: libpng_encode appends, so a reused one would count
        // the earlier files in this baseline.
        std::vector<uint8_t> png;
        auto t = Clock::now();
        if (!bench::libpng_encode(image, png)) {
            std::fprintf(stderr, "libpng cannot encode %s\n", bench::content_name(k.content));
            return 1;
        }
        const double s = std::chrono::duration<double>(Clock::now() - t).count();
        baseline.push_back(png.size());
        baseline_seconds.push_back(s);
        std::printf(" %9.2f %6.2fs", png.size() / 1e6, s);
        // The row is printed cell by cell without a newline, so the flush is what shows progress
        // during the slow encodes.
        std::fflush(stdout);
        images.push_back(std::move(image));
    }
    std::printf("\n");
    // Asked of the host instead of being repeated here, so the star follows a change of its
    // settings. If no candidate equals it, no row is starred.
    const host::DeflateChoice chosen = host::png_deflate_choice();
    for (const host::DeflateChoice &c : CANDIDATES) {
        char name[64];
        std::snprintf(name, sizeof name, "%s level %d %s%s %s", same(c, chosen) ? "*" : " ",
                      c.level, strategy_name(c.strategy), c.cheaper_when_close ? "/cheaper" : "",
                      filter_name(c.filter));
        std::printf("%-30s", name);
        for (size_t i = 0; i < images.size(); i++) {
            const Measure m = measure(images[i], c, threads, repetitions);
            // Below 1 is smaller than libpng's file. The mark goes by the unrounded ratio, so
            // 1.1004 prints as "1.100!".
            const double ratio = double(m.bytes) / double(baseline[i]);
            std::printf(" %8.3f%s %6.3fs", ratio, ratio > 1.1 ? "!" : " ", m.seconds);
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    return 0;
}
