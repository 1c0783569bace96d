// Decoding alone, on 24-megapixel PNGs of four kinds of content written with libpng's default
// settings: the inflate of each library that could serve the loader's fast path (zlib as
// libpng drives it, row by row; ISA-L streamed; libdeflate on the whole stream at once), then
// the loader itself beside libpng on its own. Prints figures, best of a few runs; asserts
// nothing. With file arguments, times those PNGs instead.
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/bench_content.h"
#include "host/image/image_files.h"
#include "host/image/png_load.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// 6000 * 4000 is 24 million pixels, or 72 MB as RGB. The sizes bear only on the generated images;
// files given as arguments keep their own.
constexpr uint32_t WIDTH = 6000, HEIGHT = 4000;
constexpr int REPETITIONS = 3;

// A linear congruential step, wrapping at 32 bits. The lowest bits of such a sequence repeat after
// few steps (the last one merely alternates), so they are shifted out before make_noise takes a
// byte.
uint32_t next_random(uint32_t &seed) {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
}

// Red rises from left to right, green from top to bottom and blue along the diagonal, each from 0
// to exactly 255 at the far edge. Width and height must be at least 2, because w - 1 and h - 1 are
// divisors.
void make_gradient(uint8_t *p, size_t w, size_t h, int bpp) {
    for (size_t y = 0; y < h; y++)
        for (size_t x = 0; x < w; x++, p += bpp) {
            p[0] = uint8_t(x * 255 / (w - 1));
            p[1] = uint8_t(y * 255 / (h - 1));
            p[2] = uint8_t((x + y) * 255 / (w + h - 2));
            if (bpp == 4)
                p[3] = 255;
        }
}

// Flat panels with thin borders and rows of small glyph-like marks, as in titles and charts.
void make_flat_graphics(uint8_t *p, size_t w, size_t h, int bpp) {
    static const uint8_t panel[][3] = {
        {20, 30, 90}, {240, 240, 235}, {200, 30, 40}, {30, 140, 60}, {250, 200, 20}};
    for (size_t y = 0; y < h; y++)
        for (size_t x = 0; x < w; x++, p += bpp) {
            // Panels are 750 x 500 pixels, and each row of panels starts one colour further on, so
            // neighbours differ. Pixel (1600, 700) has 2 + 1 = 3 and takes the fourth colour.
            const uint8_t *c = panel[(x / 750 + y / 500) % 5];
            bool border = x % 750 < 3 || y % 500 < 3;
            // Marks sit in cells of 14 x 40 pixels, within the first 9 columns and rows 10 to 25,
            // which leaves gaps between letters and lines. The sum modulo 5 then picks which
            // pixels in that area are set.
            bool glyph = (y % 40) >= 10 && (y % 40) < 26 && (x % 14) < 9 &&
                         ((x / 14 * 7 + y / 40 * 3 + (x % 14) * (y % 40)) % 5 < 2);
            uint8_t v[3];
            for (int k = 0; k < 3; k++)
                v[k] = border ? 0 : glyph ? uint8_t(255 - c[k]) : c[k];
            std::memcpy(p, v, 3);
            if (bpp == 4)
                p[3] = 255;
        }
}

// The fixed seed gives the same bytes in every run, so timings of separate runs compare. Alpha
// draws no random number, so the colours are the same with 3 or 4 channels.
void make_noise(uint8_t *p, size_t w, size_t h, int bpp) {
    uint32_t seed = 5;
    for (size_t i = 0; i < w * h; i++, p += bpp) {
        for (int k = 0; k < 3; k++)
            p[k] = uint8_t(next_random(seed));
        if (bpp == 4)
            p[3] = 255;
    }
}

// libpng's write callback; the io pointer is the vector that encode_default registered.
void to_memory(png_structp png, png_bytep data, size_t size) {
    auto *out = static_cast<Bytes *>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}

// On an error libpng jumps back to the setjmp, which then returns nonzero. The function is kept
// apart from encode_default because it holds no C++ objects: a jump past destructors that should
// run is undefined behaviour. Creating and destroying the structs stays with the caller.
int encode_c(png_structp png, png_infop info, uint32_t w, uint32_t h, int bpp, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png)))
        return -1;
    png_set_IHDR(png, info, w, h, 8, bpp == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return 0;
}

// libpng with every setting at its default, as most programs write PNGs.
Bytes encode_default(const Bytes &pixels, uint32_t w, uint32_t h, int bpp) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, to_memory, nullptr);
    std::vector<png_bytep> rows(h);
    for (uint32_t y = 0; y < h; y++)
        rows[y] = const_cast<png_bytep>(pixels.data()) + size_t(y) * w * bpp;
    // An empty result stands for a failed encode, so half a file is not returned.
    if (encode_c(png, info, w, h, bpp, rows.data()) != 0)
        out.clear();
    png_destroy_write_struct(&png, &info);
    return out;
}

// PNG stores its integers with the highest byte first: 00 00 17 70 is 6000.
uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

struct Stream {
    uint32_t width = 0, height = 0, channels = 0;
    Bytes zlib; // the IDAT chunks' data, joined
};

// Walks the chunks after the 8-byte signature. Each has a 4-byte length, a 4-byte type, its data
// and a 4-byte CRC, hence the step of 12 + n: IHDR at 8 with 13 bytes of data puts the next chunk
// at 33. The CRCs are not checked.
Stream idat_stream(const Bytes &file) {
    Stream s;
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t n = be32(&file[at]);
        // A chunk that runs past the end of the file stops the walk, and the stream keeps what was
        // joined so far.
        if (at + 12 + n > file.size())
            break;
        const uint8_t *type = &file[at + 4];
        if (std::memcmp(type, "IHDR", 4) == 0) {
            s.width = be32(&file[at + 8]);
            s.height = be32(&file[at + 12]);
            // Colour type 6 is RGBA; all others count as three channels, so the input has to be
            // 8-bit RGB or RGBA.
            s.channels = file[at + 17] == 6 ? 4 : 3;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            // The IDAT chunks are pieces of one zlib stream, cut at arbitrary places, so they must
            // be joined in file order before inflating.
            s.zlib.insert(s.zlib.end(), &file[at + 8], &file[at + 8 + n]);
        }
        at += 12 + n;
    }
    return s;
}

// The inflated size of an image that is not interlaced, with one filter byte before each row: 4000
// * (6000 * 3 + 1) = 72,004,000 for the generated RGB images. All three inflaters must reach
// exactly this to succeed.
size_t filtered_bytes(const Stream &s) {
    return size_t(s.height) * (size_t(s.width) * s.channels + 1);
}

// As libpng reads: one row (and its filter byte) asked of inflate at a time.
bool inflate_zlib(const Stream &s, Bytes &row) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    row.resize(size_t(s.width) * s.channels + 1);
    z.next_in = const_cast<Bytef *>(s.zlib.data());
    z.avail_in = uInt(s.zlib.size());
    int rc = Z_OK;
    for (uint32_t y = 0; y < s.height && rc == Z_OK; y++) {
        z.next_out = row.data();
        z.avail_out = uInt(row.size());
        rc = inflate(&z, Z_SYNC_FLUSH);
        // Room left in the row without the end of the stream means that the input ran out, so this
        // ends the loop as an error.
        if (z.avail_out != 0 && rc == Z_OK)
            rc = Z_DATA_ERROR;
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END && z.total_out == filtered_bytes(s);
}

// Inflates into one 256 KB chunk that is overwritten again and again, so the output is not kept.
// The static state is shared by all calls and reset at the start of each, which rules out calls
// from several threads.
bool inflate_isal(const Stream &s, Bytes &chunk) {
    static inflate_state st;
    isal_inflate_init(&st);
    // Tells ISA-L that the data has a zlib header and trailer; it is set after the init, which
    // resets the field.
    st.crc_flag = ISAL_ZLIB;
    st.next_in = const_cast<uint8_t *>(s.zlib.data());
    st.avail_in = uint32_t(s.zlib.size());
    chunk.resize(256 << 10);
    while (st.block_state != ISAL_BLOCK_FINISH) {
        st.next_out = chunk.data();
        st.avail_out = uint32_t(chunk.size());
        if (isal_inflate(&st) != ISAL_DECOMP_OK)
            return false;
        // A call that neither wrote anything nor finished has run out of input; without this check
        // a cut-off stream would loop forever.
        if (st.avail_out == chunk.size() && st.block_state != ISAL_BLOCK_FINISH)
            return false;
    }
    return st.total_out == filtered_bytes(s);
}

// libdeflate has no streaming, so the whole output must be allocated at its final size beforehand.
// The decompressor is made once and reused, which keeps its allocation out of all but the first
// run. Asking for the actual size lets a short output count as success, hence the comparison with
// got.
bool inflate_libdeflate(const Stream &s, Bytes &all) {
    static libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    all.resize(filtered_bytes(s));
    size_t got = 0;
    return libdeflate_zlib_decompress(d, s.zlib.data(), s.zlib.size(), all.data(), all.size(),
                                      &got) == LIBDEFLATE_SUCCESS &&
           got == all.size();
}

// The first failing run ends the measurement with -1, which the table then shows in place of a
// time.
double best_of(const std::function<bool()> &run) {
    double best = 1e9;
    for (int i = 0; i < REPETITIONS; i++) {
        auto t = Clock::now();
        if (!run())
            return -1;
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t).count());
    }
    return best;
}

bool load_with(const std::string &path, vesk::host::PngDecoder decoder) {
    vesk::host::Raster image;
    // The loader asks here for its output memory. The image is new in each call, so every timed
    // load pays for this allocation, with either decoder.
    auto storage = [&](uint32_t w, uint32_t h, uint32_t c) {
        image.pixels.resize(size_t(w) * h * c);
        return image.pixels.data();
    };
    vesk::host::RasterView view;
    std::vector<std::string> warnings;
    std::string error;
    bool ok = vesk::host::load_png_with(path, {}, storage, view, warnings, error, decoder);
    if (!ok)
        std::fprintf(stderr, "%s\n", error.c_str());
    return ok;
}

// Reading the file and joining its IDAT data happen before the clock starts, so the first three
// figures are inflate alone, while the last two cover the whole load from the path. The inflaters
// share one buffer, whose growth falls on early runs that best_of can discard.
void time_file(const std::string &label, const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    const Bytes file{std::istreambuf_iterator<char>(in), {}};
    const Stream s = idat_stream(file);
    Bytes buffer;
    const double z = best_of([&] { return inflate_zlib(s, buffer); });
    const double isal = best_of([&] { return inflate_isal(s, buffer); });
    const double ld = best_of([&] { return inflate_libdeflate(s, buffer); });
    // Assigning an empty vector gives the memory back before the loads are timed; clear() would
    // keep it allocated.
    buffer = Bytes();
    const double lib = best_of([&] { return load_with(path, vesk::host::PngDecoder::Libpng); });
    // The last column divides this by libpng's time: 0.3 s against 0.6 s prints 0.50 x, so below 1
    // is faster than libpng.
    const double ours = best_of([&] { return load_with(path, vesk::host::PngDecoder::Fastest); });
    std::printf("%-14s %5.1f MB %4u  %7.3f %7.3f %7.3f   %7.3f %7.3f  %5.2f x\n", label.c_str(),
                double(file.size()) / 1e6, s.channels, z, isal, ld, lib, ours, ours / lib);
}

} // namespace

int main(int argc, char **argv) {
    std::printf("decode alone, seconds (best of %d); inflate of the joined IDAT data, then the "
                "whole load into memory\n",
                REPETITIONS);
    std::printf("%-14s %8s %4s  %7s %7s %7s   %7s %7s  %7s\n", "content", "file", "ch", "zlib",
                "ISA-L", "libdefl", "libpng", "vesk", "vs png");
    if (argc > 1) {
        for (int i = 1; i < argc; i++)
            time_file(fs::path(argv[i]).filename().string(), argv[i]);
        return 0;
    }
    using Maker = void (*)(uint8_t *, size_t, size_t, int);
    // A null maker selects the photo-like content of make_content in the loop below.
    const struct {
        const char *name;
        Maker make;
        int bpp;
    } kinds[] = {
        {"photo", nullptr, 3},          {"photo RGBA", nullptr, 4},
        {"gradient", make_gradient, 3}, {"flat graphics", make_flat_graphics, 3},
        {"noise", make_noise, 3},
    };
    // The process id in the name keeps runs at the same time out of each other's files.
    const fs::path dir =
        fs::temp_directory_path() / ("vesk-png-decode-" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (const auto &k : kinds) {
        Bytes pixels(size_t(WIDTH) * HEIGHT * k.bpp);
        if (k.make != nullptr)
            k.make(pixels.data(), WIDTH, HEIGHT, k.bpp);
        else
            vesk::bench::make_content(vesk::bench::Content::Photo, 0, pixels.data(), WIDTH, HEIGHT,
                                      k.bpp);
        const Bytes png = encode_default(pixels, WIDTH, HEIGHT, k.bpp);
        const std::string path = dir / "in.png";
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before time_file opens it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(png.data()), std::streamsize(png.size()));
        time_file(k.name, path);
        fs::remove(path);
    }
    // Removes the directory only if it is empty, which is why each file is removed within the
    // loop.
    fs::remove(dir);
    return 0;
}
