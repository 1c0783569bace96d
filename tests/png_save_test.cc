// The PNG writer's parallel encoding: the bands of rows, deflated apart, make one stream that
// decoders read back to the same pixels, whatever the number of threads.
#include <gtest/gtest.h>

#include <png.h>
#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "host/base/cores.h"
#include "host/image/image_files.h"
#include "host/image/parallel_deflate.h"
#include "host/image/png_filter.h"
#include "host/image/png_save.h"
#include "host/image/png_unfilter.h"
#include "tests/temp_dir.h"

namespace {

using namespace vesk::host;
using Bytes = std::vector<uint8_t>;

// Noise tiled from a patch of side `period`, so that deflate finds matches across the seams
// of the bands; period 0 gives noise throughout.
Raster make_image(uint32_t w, uint32_t h, uint32_t channels, uint32_t period, uint32_t seed) {
    // The standard fixes the sequence mt19937 yields for a seed, so each call with the same
    // arguments builds the same image and a failure can be repeated.
    std::mt19937 rng(seed);
    // Period 0 still sizes the patch as one pixel, which is then never read; its draws merely
    // advance the generator before the noise starts. A period of 50 with 4 channels takes 50 * 50
    // * 4 = 10000 bytes.
    Bytes patch(size_t(period ? period : 1) * (period ? period : 1) * channels);
    for (auto &b : patch)
        b = uint8_t(rng());
    Raster r{w, h, channels, Bytes(size_t(w) * h * channels)};
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
            for (uint32_t c = 0; c < channels; c++) {
                uint8_t &v = r.pixels[(size_t(y) * w + x) * channels + c];
                // With period 5, the pixel at x = 7, y = 6 copies patch pixel 1 * 5 + 2 = 7. Both
                // coordinates wrap, so a row repeats itself and also recurs 5 rows further down.
                v = period ? patch[(size_t(y % period) * period + x % period) * channels + c]
                           : uint8_t(rng());
            }
    return r;
}

// A smooth image in which each filter has something to predict.
Raster make_smooth(uint32_t w, uint32_t h, uint32_t channels) {
    Raster r{w, h, channels, Bytes(size_t(w) * h * channels)};
    // Each channel has its own slope, and the x * y term makes the slopes drift across the image.
    // At x = 10, y = 7, channel 0 gives 10 + 21 + 10 = 41 and channel 3 gives 40 + 0 + 10 = 50.
    // Values past 255 wrap, which leaves a few sharp edges among the ramps.
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
            for (uint32_t c = 0; c < channels; c++)
                r.pixels[(size_t(y) * w + x) * channels + c] =
                    uint8_t((x * (c + 1) + y * (3 - c) + (x * y) / 7) & 255);
    return r;
}

// PNG stores its integers with the highest byte first, so 0x01020304 is appended as 1, 2, 3, 4 on
// a machine of either byte order.
void put_be32(Bytes &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}

// The length counts the data alone, while the CRC covers the type and the data but not the length.
// That is why `start` is taken after the length has been written. `type` must have at least four
// characters.
void put_chunk(Bytes &out, const char *type, const Bytes &data) {
    put_be32(out, uint32_t(data.size()));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

// Hands out a pointer into the raster itself and ignores the third argument, so nothing is copied
// and the raster must stay alive and unchanged while the job runs. It only reads, so calls from
// several threads do not disturb each other.
const uint8_t *raster_row(const void *context, uint32_t y, uint8_t *) {
    const auto *r = static_cast<const Raster *>(context);
    return r->pixels.data() + size_t(y) * r->width * r->channels;
}

// The zlib stream deflate_rows makes of `image`, each band a piece.
std::vector<Bytes> stream_of(const Raster &image, DeflateChoice choice, uint32_t band_rows,
                             unsigned threads) {
    DeflateJob job;
    job.width = image.width;
    job.height = image.height;
    job.channels = image.channels;
    job.rows = {raster_row, &image};
    job.choice = choice;
    job.threads = threads;
    job.band_rows = band_rows;
    // Pieces are kept apart instead of being joined, so comparing two results also compares where
    // the stream was cut, not just its bytes.
    std::vector<Bytes> pieces;
    EXPECT_EQ(deflate_rows(job,
                           [&](const uint8_t *data, size_t size, uint32_t) {
                               // The piece is copied, so the result does not depend on how long
                               // `data` stays valid after the call. Returning true lets the
                               // encoding go on; AFailingSinkStopsTheEncoding covers the other
                               // answer.
                               pieces.emplace_back(data, data + size);
                               return true;
                           }),
              DeflateResult::Ok);
    return pieces;
}

// A PNG of `image` whose IDAT chunks hold the pieces.
Bytes png_of(const Raster &image, const std::vector<Bytes> &pieces) {
    Bytes png = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
    Bytes ihdr;
    put_be32(ihdr, image.width);
    put_be32(ihdr, image.height);
    // Eight bits a sample, then colour type 6 for RGBA or 2 for RGB, then zeros for deflate, the
    // standard filters and no interlacing. Any channel count other than 4 is declared as RGB, so
    // the images passed here have 3 or 4.
    ihdr.insert(ihdr.end(), {8, uint8_t(image.channels == 4 ? 6 : 2), 0, 0, 0});
    put_chunk(png, "IHDR", ihdr);
    // A decoder joins the data of successive IDAT chunks into one zlib stream, so a piece may end
    // anywhere, even in the middle of a row or of a deflate block.
    for (const Bytes &p : pieces)
        put_chunk(png, "IDAT", p);
    put_chunk(png, "IEND", {});
    return png;
}

// A warning fails the test just as an error does: a stream that decodes but makes the loader
// complain is not accepted. The expectations do not stop the test, so after a failed load the
// caller goes on to compare whatever `out` holds.
Raster load_file(const std::string &path) {
    Raster out;
    std::vector<std::string> warnings;
    std::string error;
    EXPECT_TRUE(load_png(path, LoadOptions{}, out, warnings, error)) << error;
    EXPECT_TRUE(warnings.empty());
    return out;
}

Raster load_bytes(const TempDir &dir, const Bytes &png) {
    // Each call overwrites the same file, which is closed before it is loaded so that the buffered
    // bytes have reached it.
    const std::string path = dir / "stream.png";
    FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(png.data(), 1, png.size(), f);
    std::fclose(f);
    return load_file(path);
}

// The pixels FFmpeg decodes from a PNG, when it is installed; empty when it is not.
Bytes ffmpeg_pixels(const std::string &path, uint32_t channels, bool &available) {
    // The shell's exit status tells whether the program can be run. The caller needs this flag
    // because an empty result alone could also mean that decoding failed.
    available = std::system("ffmpeg -version >/dev/null 2>&1") == 0;
    Bytes out;
    if (!available)
        return out;
    // The two pixel formats are interleaved 8-bit samples without row padding, the layout of
    // Raster::pixels, so the output can be compared byte for byte.
    const std::string command = "ffmpeg -v error -i '" + path + "' -f rawvideo -pix_fmt " +
                                (channels == 4 ? "rgba" : "rgb24") + " -";
    FILE *pipe = ::popen(command.c_str(), "r");
    uint8_t buf[65536];
    size_t n;
    // The pipe is read to its end before it is closed; closing it early could make the decoder
    // fail on a broken pipe and spoil the exit status checked below.
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        out.insert(out.end(), buf, buf + n);
    EXPECT_EQ(::pclose(pipe), 0);
    return out;
}

// ---- the row filters ------------------------------------------------------------------------

// Rows of each kind the filters treat differently: noise; bytes at the ends of the range and
// about 128, where magnitudes turn and Paeth's distances saturate; and smooth rows, where
// Paeth's predictors tie.
Bytes filter_input(int kind, size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    static const uint8_t EDGES[] = {0, 1, 2, 127, 128, 129, 253, 254, 255};
    Bytes out(n);
    // The third kind climbs by one every three bytes, with a random 0 or 1 added. With seed 8 the
    // offset is 1, so bytes 0 to 2 are 1 or 2 and bytes 3 to 5 are 2 or 3.
    for (size_t i = 0; i < n; i++)
        out[i] = kind == 0   ? uint8_t(rng())
                 : kind == 1 ? EDGES[rng() % sizeof EDGES]
                             : uint8_t(i / 3 + seed % 7 + (rng() & 1));
    return out;
}

// The plain form is checked first, against the unfilter and a sum worked out here, and then serves
// as the reference for the vector forms. An error common to all the forms would otherwise go
// unseen.
TEST(RowFilters, VectorFormsGiveThePlainBytesAndSums) {
    struct Form {
        const char *name;
        FilterAllRow all;
    };
    std::vector<Form> forms = {{"sse2", filter_all_sse2}, {"best", best_filter_all()}};
    // The AVX2 form joins the list only where the processor has it, since calling it elsewhere
    // would stop the test on an illegal instruction.
    if (avx2_available())
        forms.push_back({"avx2", filter_all_avx2});
    // Lengths run from one byte up to 257 * 8 = 2056. They include rows shorter than a vector and,
    // at one byte a pixel, lengths just below, at and just above 32, where a vector loop hands
    // over to its tail.
    for (size_t bpp = 1; bpp <= 8; bpp++)
        for (size_t pixels : {1, 2, 5, 10, 11, 31, 32, 33, 100, 257})
            for (int kind = 0; kind < 3; kind++) {
                const size_t n = pixels * bpp;
                // Each combination gets a seed of its own: pixels * 3 + kind is at most 773, below
                // the step of 1000 between values of bpp. For bpp 3, 33 pixels and kind 2 it is
                // 3101.
                const uint32_t seed = uint32_t(bpp * 1000 + pixels * 3 + kind);
                const Bytes row = filter_input(kind, n, seed), above = filter_input(kind, n, ~seed);
                const Bytes zero(n, 0);
                // PNG filters the first row as if a row of zeros lay above it, so the zero buffer
                // stands for that case. The filters take the zeros themselves, while the unfilter
                // below is told of it by a null pointer.
                for (const Bytes *prev : {&above, &zero}) {
                    SCOPED_TRACE("bpp " + std::to_string(bpp) + ", " + std::to_string(pixels) +
                                 " pixels, kind " + std::to_string(kind) +
                                 (prev == &zero ? ", first row" : ""));
                    // Room past the row, to see that nothing is written there.
                    std::vector<Bytes> plain(FILTER_TYPES, Bytes(n + 40, 0xEE));
                    uint8_t *plain_out[FILTER_TYPES];
                    uint64_t plain_sums[FILTER_TYPES];
                    for (size_t k = 0; k < FILTER_TYPES; k++)
                        plain_out[k] = plain[k].data();
                    // Each output has the filter's number in byte 0 and the n filtered bytes after
                    // it, which is why the unfilter is given the data from offset 1.
                    filter_all_plain(row.data(), prev->data(), n, bpp, plain_out, plain_sums);
                    for (size_t k = 0; k < FILTER_TYPES; k++) {
                        // The plain bytes undo to the row, and one filter alone gives them.
                        Bytes back(n), one(n + 1);
                        ASSERT_TRUE(
                            png_unfilter_row_plain(uint8_t(k), back.data(), plain[k].data() + 1,
                                                   prev == &zero ? nullptr : prev->data(), n, bpp));
                        EXPECT_EQ(back, row) << k;
                        EXPECT_EQ(plain[k][0], k);
                        uint64_t sum = 0;
                        // A filtered byte counts by its distance from zero as a signed value: 1
                        // and 255 both add 1, and 128 adds 128. The sum starts at index 1 so that
                        // the filter's number is left out.
                        for (size_t i = 1; i <= n; i++)
                            sum += std::min<unsigned>(plain[k][i], 256 - plain[k][i]);
                        EXPECT_EQ(plain_sums[k], sum) << k;
                        EXPECT_EQ(filter_one_plain(unsigned(k), row.data(), prev->data(), n, bpp,
                                                   one.data()),
                                  sum)
                            << k;
                        // Only the n + 1 bytes of `one` are compared, as `plain` goes on with its
                        // filling.
                        EXPECT_TRUE(std::equal(one.begin(), one.end(), plain[k].begin())) << k;
                    }
                    for (const Form &form : forms) {
                        // The filling must match that of `plain`: whole buffers are compared
                        // below, so a write beyond byte n shows up as a difference in the last 39
                        // bytes.
                        std::vector<Bytes> got(FILTER_TYPES, Bytes(n + 40, 0xEE));
                        uint8_t *out[FILTER_TYPES];
                        uint64_t sums[FILTER_TYPES];
                        for (size_t k = 0; k < FILTER_TYPES; k++)
                            out[k] = got[k].data();
                        form.all(row.data(), prev->data(), n, bpp, out, sums);
                        for (size_t k = 0; k < FILTER_TYPES; k++) {
                            EXPECT_EQ(got[k], plain[k]) << form.name << ", filter " << k;
                            EXPECT_EQ(sums[k], plain_sums[k]) << form.name << ", filter " << k;
                        }
                    }
                }
            }
}

// The last member is set only here; the other choices in EveryFilterAndStrategyDecodesToThePixels
// leave it at its default.
constexpr DeflateChoice PER_ROW{6, Z_FILTERED, RowFilter::Adaptive, true};

// A period of 0 asks make_image for plain noise, and band_rows of 0 leaves the height of the bands
// to the encoder.
struct BandCase {
    uint32_t width, height, channels, period, band_rows;
};

// The stream made by one thread is the reference. Only that one is decoded, since the others must
// equal it byte for byte and so decode alike.
TEST(ParallelDeflate, BandsMakeOneStreamThatDecodesToThePixels) {
    TempDir dir;
    // Heights need not divide evenly: 11 rows in bands of 3 make bands of 3, 3, 3 and 2. In the
    // case 16 pixels wide, a filtered row takes 1 + 16 * 3 = 49 bytes, so deflate's 32768-byte
    // window spans 668 rows, more than ten bands of 64.
    const BandCase cases[] = {
        {37, 11, 3, 0, 1},     // a band per row
        {37, 11, 4, 5, 3},     // last band shorter than the rest
        {5, 2, 3, 0, 7},       // fewer rows than the band, and than the threads
        {1, 1, 3, 0, 0},       // one pixel
        {300, 1, 4, 0, 1},     // one row
        {16, 3000, 3, 40, 64}, // the window reaches back over many rows of the band above
        {700, 120, 4, 50, 9},  // rows wider than the window
        {64, 200, 3, 0, 0},    // the default band height
    };
    for (const BandCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " x " +
                     std::to_string(c.channels) + ", bands of " + std::to_string(c.band_rows));
        const Raster image = make_image(c.width, c.height, c.channels, c.period, c.width);
        const std::vector<Bytes> one = stream_of(image, PER_ROW, c.band_rows, 1);
        // Fifteen threads outnumber the bands in several cases, such as the four bands of 37 x 11
        // in threes, so some threads have no band to work on.
        for (unsigned threads : {2u, 15u})
            EXPECT_EQ(stream_of(image, PER_ROW, c.band_rows, threads), one) << threads;
        const Raster back = load_bytes(dir, png_of(image, one));
        EXPECT_EQ(back.width, image.width);
        EXPECT_EQ(back.height, image.height);
        EXPECT_EQ(back.channels, image.channels);
        EXPECT_EQ(back.pixels, image.pixels);
    }
}

// Stripes of tiled noise, noise, a mask's grainy patches over nothing and a smooth ramp, a band
// each: every band deflated its own way (ISA-L's strongest and fastest levels, Z_RLE and zlib's
// level 6), each primed with the rows above it, one stream.
TEST(ParallelDeflate, BandsDeflatedEachItsOwnWayMakeOneStream) {
    TempDir dir;
    // STRIPE is also passed as the band height below. The two must stay equal, or bands would mix
    // two kinds of content.
    constexpr uint32_t W = 700, STRIPE = 60;
    for (uint32_t channels : {3u, 4u}) {
        const Raster tiled = make_image(W, STRIPE, channels, 50, 7);
        const Raster noise = make_image(W, STRIPE, channels, 0, 8);
        const Raster smooth = make_smooth(W, STRIPE, channels);
        Raster image{W, 4 * STRIPE, channels, {}};
        // The second round puts each kind of stripe after another one too, the tiled noise
        // following the smooth ramp. Three of the stripes are repeated exactly; the mask gets new
        // grain from its seed.
        for (int repeat = 0; repeat < 2; repeat++) {
            image.pixels.insert(image.pixels.end(), tiled.pixels.begin(), tiled.pixels.end());
            image.pixels.insert(image.pixels.end(), noise.pixels.begin(), noise.pixels.end());
            // Grainy patches, as a photograph's unsafe places, over nothing.
            Bytes mask(size_t(W) * STRIPE * channels, 0);
            std::mt19937 rng(9 + repeat);
            // Patches are 70 pixels wide and 20 rows high, one in three, stepping diagonally: in
            // rows 0 to 19 one starts at x = 0, in rows 20 to 39 one starts at x = 140. With four
            // channels they are opaque, and all else stays zero.
            for (uint32_t y = 0; y < STRIPE; y++)
                for (uint32_t x = 0; x < W; x++)
                    if ((x / 70 + y / 20) % 3 == 0)
                        for (uint32_t c = 0; c < channels; c++)
                            mask[(size_t(y) * W + x) * channels + c] =
                                c == 3 ? 255 : uint8_t(x / 3 + y + c * 40 + (rng() & 15));
            image.pixels.insert(image.pixels.end(), mask.begin(), mask.end());
            image.pixels.insert(image.pixels.end(), smooth.pixels.begin(), smooth.pixels.end());
        }
        // Two rounds of four stripes make 480 rows. The height has to agree with the pixels
        // appended before the encoder or png_of reads it.
        image.height = 8 * STRIPE;
        SCOPED_TRACE(std::to_string(channels) + " channels");
        const std::vector<Bytes> one = stream_of(image, PER_ROW, STRIPE, 1);
        EXPECT_EQ(stream_of(image, PER_ROW, STRIPE, 4), one);
        EXPECT_EQ(load_bytes(dir, png_of(image, one)).pixels, image.pixels);
    }
}

TEST(ParallelDeflate, EveryFilterAndStrategyDecodesToThePixels) {
    TempDir dir;
    // A decoder finds the filter's number at the head of each row and needs to know neither level
    // nor strategy, so each of these choices must give back the same pixels.
    const DeflateChoice choices[] = {
        {6, Z_FILTERED, RowFilter::None},
        {6, Z_FILTERED, RowFilter::Sub},
        {6, Z_FILTERED, RowFilter::Up},
        {6, Z_FILTERED, RowFilter::Average},
        {6, Z_FILTERED, RowFilter::Paeth},
        {6, Z_FILTERED, RowFilter::Adaptive},
        {1, Z_DEFAULT_STRATEGY, RowFilter::Paeth},
        {9, Z_RLE, RowFilter::Adaptive},
        PER_ROW,
    };
    for (uint32_t channels : {3u, 4u}) {
        const Raster image = make_smooth(45, 30, channels);
        for (const DeflateChoice &c : choices) {
            SCOPED_TRACE("filter " + std::to_string(int(c.filter)) + ", level " +
                         std::to_string(c.level) + ", " + std::to_string(channels) + " channels");
            // Thirty rows in bands of 4 make seven full bands and one of 2 rows, shared among
            // three threads, so each choice is also tried across seams.
            EXPECT_EQ(load_bytes(dir, png_of(image, stream_of(image, c, 4, 3))).pixels,
                      image.pixels);
        }
    }
}

TEST(ParallelDeflate, AFailingSinkStopsTheEncoding) {
    // 400 rows in bands of 10 make 40 bands, so much work is still to come when the sink refuses
    // its third piece.
    const Raster image = make_image(50, 400, 3, 0, 1);
    for (unsigned threads : {1u, 8u}) {
        DeflateJob job;
        job.width = image.width;
        job.height = image.height;
        job.channels = 3;
        job.rows = {raster_row, &image};
        job.choice = PER_ROW;
        job.threads = threads;
        job.band_rows = 10;
        int calls = 0;
        // The sink accepts pieces 1 and 2 and refuses the third. The exact count below means that
        // no further piece is offered after a refusal, even with eight threads at work. `calls` is
        // a plain int, so this relies on the sink's calls not overlapping.
        EXPECT_EQ(deflate_rows(job, [&](const uint8_t *, size_t, uint32_t) { return ++calls < 3; }),
                  DeflateResult::SinkFailed);
        EXPECT_EQ(calls, 3);
    }
}

TEST(ParallelDeflate, CoresAreThoseTheProcessMayRunOn) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(available_cores(), unsigned(CPU_COUNT(&all)));
    int first = 0;
    // The process may be barred from CPU 0, so the lowest CPU in its mask is looked for. The loop
    // ends because a running thread has at least one.
    while (!CPU_ISSET(first, &all))
        first++;
    // The calling thread's own mask is the one read, so a thread of its own can narrow it.
    unsigned seen = 0;
    // Narrowing the mask here leaves the main thread's mask, and so the later tests, as they were.
    // The join comes before `seen` is read; if the mask cannot be set, `seen` stays 0 and the
    // expectation fails.
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0)
            seen = available_cores();
    }).join();
    EXPECT_EQ(seen, 1u);
}

TEST(SavePng, FilesReadBackAlikeInLibpngAndFfmpegWhateverTheThreads) {
    TempDir dir;
    const BandCase cases[] = {{1, 1, 3, 0, 0},
                              {3, 2, 4, 0, 0},
                              {513, 1, 3, 0, 0},
                              {800, 700, 4, 30, 0},
                              {1000, 600, 3, 0, 0}};
    for (const BandCase &c : cases) {
        const Raster image = make_image(c.width, c.height, c.channels, c.period, c.height);
        Bytes first_file;
        // A count of 0 is a valid setting as well and must give the same bytes as one thread or
        // four.
        for (unsigned threads : {1u, 4u, 0u}) {
            SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " x " +
                         std::to_string(c.channels) + ", threads " + std::to_string(threads));
            SaveOptions opt;
            opt.threads = threads;
            const std::string path = dir / ("out" + std::to_string(threads) + ".png");
            std::string error;
            ASSERT_TRUE(save_png(path, RasterView(&image), opt, error)) << error;
            EXPECT_EQ(load_file(path).pixels, image.pixels);
            bool have_ffmpeg = false;
            const Bytes decoded = ffmpeg_pixels(path, c.channels, have_ffmpeg);
            if (have_ffmpeg) {
                EXPECT_TRUE(decoded == image.pixels) << "FFmpeg reads other pixels";
            }
            Bytes file;
            ASSERT_TRUE(encode_png_in_memory(RasterView(&image), opt, file, error)) << error;
            // An encoded PNG is never empty, so emptiness marks the first round. The file made
            // with one thread becomes the reference for the other two counts.
            if (first_file.empty())
                first_file = file;
            EXPECT_EQ(file, first_file);
        }
    }
}

TEST(SavePng, ProgressCountsTheRowsWrittenOnTheCallingThread) {
    TempDir dir;
    const Raster image = make_image(100, 5000, 3, 0, 3); // several bands of the default height
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<uint64_t> seen;
    uint64_t total = 0;
    bool elsewhere = false;
    SaveOptions opt;
    opt.threads = 4;
    // The callback writes to plain locals without a lock, which is sound only if it runs on the
    // thread that called save_png. `elsewhere` keeps the first breach it sees, so a later call
    // from the right thread cannot hide it.
    opt.progress = [&](uint64_t done, uint64_t rows) {
        seen.push_back(done);
        total = rows;
        elsewhere = elsewhere || std::this_thread::get_id() != caller;
    };
    std::string error;
    ASSERT_TRUE(save_png(dir / "p.png", RasterView(&image), opt, error)) << error;
    // With fewer than two reports the check for order would hold trivially, and with none back()
    // would be undefined.
    ASSERT_GT(seen.size(), 1u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 5000u);
    EXPECT_EQ(total, 5000u);
    EXPECT_FALSE(elsewhere);

    // An OpenRaster file counts its layers and its merged image.
    seen.clear();
    // Two layers and the merged image, 5000 rows each, come to 15000. The count must run on from
    // one image to the next: starting again at zero for each would break the order checked below.
    ASSERT_TRUE(save_ora(dir / "p.ora", {{"a", &image}, {"b", &image}}, 100, 5000, opt, error))
        << error;
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 3u * 5000);
    EXPECT_EQ(total, 3u * 5000);
}

// libpng's output at its default settings.
void append_png(png_structp png, png_bytep data, size_t size) {
    // The pointer is the one given to png_set_write_fn, the address of the caller's `out`.
    auto *out = static_cast<Bytes *>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}

// libpng reports an error by a long jump to the setjmp below, which then returns -1. The jump must
// not skip destructors, so this function holds no C++ objects and the vectors live in the caller.
// The target is valid only while this function runs, so the writing calls belong inside it.
int libpng_write_c(png_structp png, png_infop info, const Raster *image, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png)))
        return -1;
    png_set_IHDR(png, info, image->width, image->height, 8,
                 image->channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return 0;
}

size_t libpng_default_size(const Raster &image) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, append_png, nullptr);
    std::vector<png_bytep> rows;
    // libpng takes row pointers that are not const but only reads through them when writing, so
    // the const image is not changed.
    for (uint32_t y = 0; y < image.height; y++)
        rows.push_back(const_cast<png_bytep>(image.pixels.data()) +
                       size_t(y) * image.width * image.channels);
    EXPECT_EQ(libpng_write_c(png, info, &image, rows.data()), 0);
    png_destroy_write_struct(&png, &info);
    return out.size();
}

// Flat panels 400 pixels square holding lines of 12-pixel glyphs, as in titles and captions.
// 12000 pixels wide, a row is longer than deflate's window: what deflate finds in a band, in
// the tail of the row above, no sample of single rows shows.
Raster make_graphics(uint32_t w, uint32_t h) {
    static const uint8_t PALETTE[][3] = {{16, 24, 64},   {235, 235, 230}, {200, 30, 40},
                                         {250, 190, 20}, {30, 120, 200},  {20, 20, 20}};
    std::mt19937 rng(23);
    // The random shapes are drawn once for the image, so the same glyphs come back in every line
    // of text, as letters do.
    uint8_t glyphs[64 * 7]; // 64 glyphs of 7 rows of 5 bits, each bit 2 x 2 pixels
    for (uint8_t &row : glyphs)
        row = uint8_t(rng() & 31);
    Raster r{w, h, 3, Bytes(size_t(w) * h * 3)};
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            // A panel's margin of 20 leaves 360 pixels, exactly 30 glyphs of 12. Since 400 is a
            // multiple of 20, iy % 20 equals y % 20 and lines of text begin at the same rows in
            // all panels.
            const uint32_t px = x / 400, py = y / 400, ix = x % 400, iy = y % 400;
            const bool inside = ix >= 20 && ix < 380 && iy >= 20 && iy < 380;
            const uint8_t *c = inside ? PALETTE[(px + 2 * py) % 3 == 0 ? 5 : 1]
                                      : PALETTE[(px * 7 + py * 3) % 4 == 0 ? 1 : 0];
            // Ink comes from entries 2 to 5. Where the background is entry 5 too, as in the panel
            // at px = 3, py = 0, the text does not show and the panel stays flat.
            const uint8_t *ink = PALETTE[2 + (px + py) % 4];
            // Each line of text takes 20 rows: 0 to 13 hold the glyphs, 14 to 18 are blank and 19
            // is a solid rule in ink.
            if (inside && iy % 20 == 19) {
                c = ink;
            } else if (inside && iy % 20 < 14) {
                const uint32_t gx = (ix - 20) / 12, gy = (iy % 20) / 2, bit = (ix - 20) % 12;
                // Unsigned wrapping makes this a cheap hash of column and line, of which six bits
                // pick one of 64 glyphs. gx counts within the panel, so panels side by side spell
                // the same text in other colours, which gives deflate matches 400 pixels back.
                const uint32_t which = ((gx * 2654435761u + y / 20 * 40503u) >> 10) & 63;
                // Columns 10 and 11 of the 12 are the gap between glyphs. At ix = 45, gx is 2 and
                // bit is 1, so bit 0 of the glyph's row decides.
                if (bit < 10 && (glyphs[which * 7 + gy] >> (bit / 2) & 1) != 0)
                    c = ink;
            }
            std::memcpy(&r.pixels[(size_t(y) * w + x) * 3], c, 3);
        }
    return r;
}

TEST(SavePng, NoLargerThanLibpngDefaultsOnEachKindOfContent) {
    struct Kind {
        const char *name;
        Raster image;
    };
    // One opaque patch of 300 x 30 pixels in an image that is otherwise zero in all four channels.
    Raster mask{600, 200, 4, Bytes(600 * 200 * 4, 0)};
    for (uint32_t y = 50; y < 80; y++)
        for (uint32_t x = 100; x < 400; x++)
            for (uint32_t c = 0; c < 4; c++)
                mask.pixels[(size_t(y) * 600 + x) * 4 + c] = c == 3 ? 255 : uint8_t(x + c * y);
    const Kind kinds[] = {
        {"tiled noise", make_image(1500, 200, 3, 100, 5)},
        {"smooth", make_smooth(600, 200, 3)},
        {"noise", make_image(300, 100, 4, 0, 6)},
        {"mask", mask},
        {"graphics wider than the window", make_graphics(12000, 120)},
    };
    for (const Kind &k : kinds) {
        Bytes ours;
        std::string error;
        ASSERT_TRUE(encode_png_in_memory(RasterView(&k.image), ours, error)) << error;
        const size_t libpng = libpng_default_size(k.image);
        // The bound allows ten per cent over libpng: against 100000 bytes, 110000 still pass.
        EXPECT_LE(double(ours.size()), 1.1 * double(libpng))
            << k.name << ": " << ours.size() << " bytes against " << libpng;
    }
}

} // namespace

namespace {

// The chunk types of a PNG file in order, with the data of each.
std::vector<std::pair<std::string, Bytes>> chunks_of(const Bytes &png) {
    std::vector<std::pair<std::string, Bytes>> out;
    // The first chunk follows the 8-byte signature. A chunk takes 12 bytes besides its data:
    // length, type and CRC. An IHDR of 13 bytes at 8 thus puts the next chunk at 33. The CRC is
    // stepped over, not checked.
    for (size_t at = 8; at + 12 <= png.size();) {
        const size_t n = size_t(png[at]) << 24 | size_t(png[at + 1]) << 16 |
                         size_t(png[at + 2]) << 8 | png[at + 3];
        out.emplace_back(std::string(png.begin() + long(at + 4), png.begin() + long(at + 8)),
                         Bytes(png.begin() + long(at + 8), png.begin() + long(at + 8 + n)));
        at += 12 + n;
    }
    return out;
}

Bytes read_all(const std::string &path) {
    Bytes out;
    FILE *f = std::fopen(path.c_str(), "rb");
    // `c` is an int so that EOF stays distinct from a byte of 255. A file that cannot be opened
    // gives an empty result, which callers notice as missing chunks.
    for (int c; f != nullptr && (c = std::fgetc(f)) != EOF;)
        out.push_back(uint8_t(c));
    if (f != nullptr)
        std::fclose(f);
    return out;
}

TEST(SavePng, InputChunksGoAroundTheImageDataAtTheOutputsDepth) {
    // The last member places the chunk: false puts it before the image data and true after it, as
    // the expected order of types below shows.
    const std::vector<PngChunk> chunks = {
        {"gAMA", {0, 0, 0xB1, 0x8F}, false},
        {"bKGD", {0x12, 0x34, 0xFF, 0xFF, 0, 0}, false}, // 16-bit values
        {"tIME", {7, 208, 1, 1, 0, 0, 0}, false},        // 2000, written anew
        {"tEXt", {'a', 0, 'b'}, true},
    };
    SaveOptions opt;
    opt.chunks = &chunks;
    const Raster image = make_image(5, 4, 3, 0, 1);
    TempDir dir;
    std::string error;
    ASSERT_TRUE(save_png(dir / "out.png", RasterView(&image), opt, error)) << error;
    const auto got = chunks_of(read_all(dir / "out.png"));
    std::string types;
    for (const auto &c : got)
        types += c.first + " ";
    EXPECT_EQ(types, "IHDR gAMA bKGD tIME IDAT tEXt IEND ");
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[1].second, chunks[0].data);
    // bKGD keeps two bytes a sample at either depth, with the high byte zero at 8 bits. 0x1234 is
    // 4660, and 4660 / 257 is about 18.1, hence 0x12; 0xFFFF gives 255.
    EXPECT_EQ(got[2].second, (Bytes{0, 0x12, 0, 0xFF, 0, 0})); // nearest 8-bit values
    // The year is the first two bytes, high byte first. The input's 7 and 208 make 7 * 256 + 208 =
    // 2000, so a chunk copied unchanged would fail here.
    EXPECT_GE(got[3].second[0] << 8 | got[3].second[1], 2024) << "the year of writing";
    EXPECT_EQ(got[5].second, chunks[3].data);
    EXPECT_EQ(load_file(dir / "out.png").pixels, image.pixels);
}

TEST(SavePng, SixteenBitOutputKeepsTheSamplesOfPixelsLeftAlone) {
    // Three RGB pixels; the second is changed after the reduction, the third by a layer over.
    DeepRaster deep{3, 1, 3, {0x1234, 0x5678, 0x9ABC, 0xFFFF, 0, 0, 0x0101, 0x0280, 0x03FF}};
    Raster image{3, 1, 3, {}};
    for (uint16_t v : deep.samples)
        image.pixels.push_back(reduce_16_to_8(v));
    // The second pixel's red was reduced from 0xFFFF to 255. Setting it to 181 makes the 8-bit
    // pixel disagree with its deep sample, which is how an edit shows.
    image.pixels[3] = 181;
    Raster mask{3, 1, 4, Bytes(12, 0)};
    // The third pixel of the mask becomes opaque with red 9; the other two keep alpha 0 and let
    // the image through.
    mask.pixels[8] = 9, mask.pixels[11] = 255;
    const std::vector<OutputLayer> layers = {{"mask", &mask}, {"image", &image, 100, true, &deep}};

    TempDir dir;
    std::string error;
    ASSERT_TRUE(save_flattened_png(dir / "out.png", layers, 3, 1, error)) << error;
    const auto got = chunks_of(read_all(dir / "out.png"));
    ASSERT_FALSE(got.empty());
    // IHDR starts with two 4-byte dimensions, so the bit depth is byte 8.
    EXPECT_EQ(got[0].second[8], 16) << "bits a sample";
    LoadOptions keep;
    keep.keep_16_bit = true;
    Bytes pixels;
    // The loader asks for its pixel memory here, so `pixels` must outlive the view that is filled
    // in.
    auto storage = [&](uint32_t w, uint32_t h, uint32_t c) {
        pixels.resize(size_t(w) * h * c);
        return pixels.data();
    };
    RasterView view;
    ImageExtras extras;
    std::vector<std::string> warnings;
    ASSERT_TRUE(load_png_into(dir / "out.png", keep, storage, view, extras, warnings, error))
        << error;
    // The first pixel keeps its exact samples. The others are widened from 8 bits by 257, which
    // maps 255 to 65535: 181 becomes 0xB5B5 and 9 becomes 0x0909. The third pixel's own deep
    // samples are gone, because the mask covers it.
    EXPECT_EQ(extras.deep.samples,
              (std::vector<uint16_t>{0x1234, 0x5678, 0x9ABC, 181 * 257, 0, 0, 9 * 257, 0, 0}));

    // Without its samples the same stack is written at 8 bits.
    const std::vector<OutputLayer> shallow = {{"mask", &mask}, {"image", &image}};
    ASSERT_TRUE(save_flattened_png(dir / "eight.png", shallow, 3, 1, error)) << error;
    EXPECT_EQ(chunks_of(read_all(dir / "eight.png"))[0].second[8], 8);
}

} // namespace
