// The loader's fast path held against libpng: the row filters against their plain statement,
// files written by libpng with each filter forced, and hand-assembled files, sound and
// damaged, where both decoders must give the same pixels or the same message.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "host/image/png_fast_decode.h"
#include "host/image/png_load.h"
#include "host/image/png_unfilter.h"
#include "tests/file_bytes.h"
#include "tests/temp_dir.h"

namespace {

using namespace vesk::host;

// Smooth enough that every filter has something to predict, with noise in the low bits.
Bytes photo_like(uint32_t w, uint32_t h, uint32_t channels, uint32_t seed) {
    // The buffer is the packed layout the decoders hand back: rows from the top with no padding,
    // and the channels of one pixel side by side.
    Bytes noise = random_bytes(size_t(w) * h * channels, seed), out(noise.size());
    for (size_t i = 0; i < out.size(); i++) {
        // Undoes the packing: with 3 channels and w = 97, byte 300 is pixel 100, so x = 3, y = 1,
        // k = 0.
        const size_t x = i / channels % w, y = i / channels / w, k = i % channels;
        // Each channel has its own slope across and down, and the cast wraps the sum modulo 256.
        // For x = 10, y = 2, k = 1 it is 20 + 4 plus noise of 0 to 15. A fourth channel (k = 3)
        // has no slope down the image.
        out[i] = uint8_t(x * (k + 1) + y * (3 - k) + (noise[i] & 15));
    }
    return out;
}

// ---- the row filters ------------------------------------------------------------------------

TEST(Unfilter, EveryFilterAndPixelSizeGivesThePlainBytes) {
    // Covers every pixel size from 1 to 8 bytes, and row lengths from a single pixel, which has no
    // left neighbour, up to 33, one past a multiple of 16, so that the end of a row is tested as
    // well as its middle.
    for (unsigned bpp = 1; bpp <= 8; bpp++)
        for (uint8_t filter = 0; filter <= 4; filter++)
            for (size_t pixels : {1, 2, 3, 5, 16, 33}) {
                SCOPED_TRACE("bpp " + std::to_string(bpp) + ", filter " + std::to_string(filter) +
                             ", " + std::to_string(pixels) + " pixels");
                const size_t n = pixels * bpp;
                const Bytes in = random_bytes(n, uint32_t(bpp * 100 + filter * 10 + pixels));
                const Bytes above = random_bytes(n, uint32_t(n));
                // A null previous row stands for the first row of an image, which has nothing
                // above it. The cast gives both list elements one type; a bare nullptr would stop
                // the list's type from being deduced.
                for (const uint8_t *previous :
                     {above.data(), static_cast<const uint8_t *>(nullptr)}) {
                    // Both buffers are one byte longer than the row and start out the same, so a
                    // write to the byte after the row by just one of the two functions makes them
                    // unequal.
                    Bytes fast(n + 1, 0xEE), plain(n + 1, 0xEE);
                    ASSERT_TRUE(png_unfilter_row(filter, fast.data(), in.data(), previous, n, bpp));
                    ASSERT_TRUE(
                        png_unfilter_row_plain(filter, plain.data(), in.data(), previous, n, bpp));
                    EXPECT_EQ(fast, plain) << "and nothing past the row is written";
                }
            }
}

// This pins the plain function to values worked out by hand, because the test above only shows
// that the two functions agree with each other.
TEST(Unfilter, PlainStatementMatchesTheDefinition) {
    // Two 1-byte pixels below {50, 200}; the first comes out as 100 under every filter, so the
    // second has a = 100, b = 200, c = 50 (Paeth: p = 250, nearest b).
    const uint8_t above[2] = {50, 200};
    struct Case {
        uint8_t filter, first_in, second_in, second_out;
    };
    // The first input undoes its own prediction to reach 100: filter 3 adds 50 / 2 = 25 to 75, and
    // filters 2 and 4 add 50 to 50. For the second pixel filter 3 predicts (100 + 200) / 2 = 150,
    // so 7 gives 157. In the last case 250 + 200 = 450 wraps to 194.
    const Case cases[] = {
        {0, 100, 7, 7},  {1, 100, 7, 107}, {2, 50, 7, 207},
        {3, 75, 7, 157}, {4, 50, 7, 207},  {4, 50, 250, uint8_t(250 + 200)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("filter " + std::to_string(c.filter));
        const uint8_t in[2] = {c.first_in, c.second_in};
        uint8_t out[2];
        ASSERT_TRUE(png_unfilter_row_plain(c.filter, out, in, above, 2, 1));
        EXPECT_EQ(out[0], 100);
        EXPECT_EQ(out[1], c.second_out);
    }
    // Filter types end at 4, so 5 must be refused by both functions through their return value.
    uint8_t out[1];
    const uint8_t in[1] = {1};
    EXPECT_FALSE(png_unfilter_row(5, out, in, nullptr, 1, 1));
    EXPECT_FALSE(png_unfilter_row_plain(5, out, in, nullptr, 1, 1));
}

// ---- whole files ----------------------------------------------------------------------------

struct Decoded {
    // Holds everything a caller can observe from one decode, failures included, so two decoders
    // can be compared as whole values.
    bool ok = false;
    uint32_t width = 0, height = 0, channels = 0;
    Bytes pixels;
    std::vector<std::string> warnings;
    std::string error;
    ImageExtras extras;
    bool operator==(const Decoded &o) const;
};

// The chunks kept, as their types in order, "/" where the image data was.
std::string kept_types(const std::vector<PngChunk> &chunks) {
    std::string out;
    // The slash is written once, at the step from chunks before the image data to chunks after it.
    // A gAMA before and a tEXt after give "gAMA / tEXt", a lone tEXt after gives "/ tEXt", and no
    // chunks give an empty string.
    bool after = false;
    for (const PngChunk &c : chunks) {
        if (c.after_image && !after)
            out += out.empty() ? "/" : " /";
        after = c.after_image;
        out += (out.empty() ? "" : " ") + c.type;
    }
    return out;
}

// Failed decodes are compared just as strictly: the error text, the warnings and whatever pixels
// were written before the failure must all match.
bool Decoded::operator==(const Decoded &o) const {
    // Reduces each chunk to its type, bytes and position, so a chunk kept on the wrong side of the
    // image data counts as a difference even when its contents agree.
    auto chunks = [](const ImageExtras &e) {
        std::vector<std::tuple<std::string, Bytes, bool>> out;
        for (const PngChunk &c : e.chunks)
            out.emplace_back(c.type, c.data, c.after_image);
        return out;
    };
    return ok == o.ok && width == o.width && height == o.height && channels == o.channels &&
           pixels == o.pixels && warnings == o.warnings && error == o.error &&
           chunks(extras) == chunks(o.extras);
}

// Decodes keeping what the outputs carry.
Decoded decode(const std::string &path, PngDecoder decoder) {
    Decoded d;
    // The loader calls this once it knows the dimensions, and writes into the memory returned.
    // Filling with zeros gives pixels that a failed decode never reached a fixed value, so they
    // can be compared between decoders.
    auto storage = [&](uint32_t w, uint32_t h, uint32_t c) {
        d.pixels.assign(size_t(w) * h * c, 0);
        return d.pixels.data();
    };
    RasterView view;
    d.ok = load_png_with(path, {}, storage, view, d.extras, d.warnings, d.error, decoder);
    // Copied whether or not the load succeeded, so the dimensions reported with a failure take
    // part in the comparison too.
    d.width = view.width, d.height = view.height, d.channels = view.channels;
    return d;
}

// Whether the fast path takes the file whole, without libpng.
bool fast_path_takes(const std::string &path) {
    // Drives the fast decoder directly, because a load with PngDecoder::Fastest can succeed by way
    // of libpng and would not show which decoder did the work.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    PngFastDecoder fast(fd);
    PngFastHeader h;
    Bytes pixels;
    // The header has to come first, since its dimensions size the buffer that read_pixels fills. A
    // refusal at either step means that the file is not taken.
    bool taken = fast.read_header(h);
    if (taken) {
        pixels.resize(size_t(h.width) * h.height * h.channels);
        taken = fast.read_pixels(pixels.data());
    }
    ::close(fd);
    return taken;
}

// Write callback for libpng, which may call it many times for one file, so each piece is appended.
// The io pointer is the Bytes given to png_set_write_fn in libpng_file.
void to_memory(png_structp png, png_bytep data, size_t size) {
    auto *out = static_cast<Bytes *>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}

// libpng reports an error by a longjmp back to the setjmp here, which then returns -1. The
// function declares no object with a destructor, as jumping over one is undefined behaviour; the
// vectors belong to the caller. Keep it that way when adding to it.
int write_png_c(png_structp png, png_infop info, uint32_t w, uint32_t h, int filters, bool alpha,
                png_bytepp rows) {
    if (setjmp(png_jmpbuf(png)))
        return -1;
    // A mask with a single filter flag forces that filter on the rows, while PNG_ALL_FILTERS lets
    // libpng choose for each row.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
    png_set_IHDR(png, info, w, h, 8, alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // libpng needs this order: the header chunks, then the rows, then the end of the file.
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return 0;
}

// Takes packed 8-bit pixels. Exactly 4 channels are written as RGB with alpha and any other count
// as RGB, so callers must pass 3 or 4.
Bytes libpng_file(const Bytes &pixels, uint32_t w, uint32_t h, uint32_t channels, int filters) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng keeps the address of out, which therefore has to stay alive and in place until
    // writing has ended.
    png_set_write_fn(png, &out, to_memory, nullptr);
    // libpng wants one pointer per row. These point into the caller's pixels, and the const_cast
    // only satisfies its parameter type, since writing an image reads the rows.
    std::vector<png_bytep> rows;
    for (uint32_t y = 0; y < h; y++)
        rows.push_back(const_cast<png_bytep>(pixels.data()) + size_t(y) * w * channels);
    EXPECT_EQ(write_png_c(png, info, w, h, filters, channels == 4, rows.data()), 0);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Every file is checked twice over: against the pixels that went into it, and against libpng's own
// reading of it. An error shared by both decoders would still fail the first check.
TEST(FastPngPath, EachForcedFilterDecodesAsLibpngDoes) {
    struct Case {
        const char *name;
        int filters;
    };
    const Case cases[] = {{"none", PNG_FILTER_NONE},   {"sub", PNG_FILTER_SUB},
                          {"up", PNG_FILTER_UP},       {"average", PNG_FILTER_AVG},
                          {"paeth", PNG_FILTER_PAETH}, {"adaptive", PNG_ALL_FILTERS}};
    TempDir dir;
    // Enough data for a 32 KiB zlib window; then more rows than the inflater runs ahead of
    // the unfiltering, a shorter group last.
    const struct { uint32_t w, h; } sizes[] = {{97, 61}, {611, 1800}};
    // The small size holds 61 rows of 97 * 3 + 1 = 292 bytes in RGB, 17,812 in all, so it is just
    // past what a 16 KiB window spans. The large one has over 3 MB of rows.
    for (const auto &size : sizes)
        for (uint32_t channels : {3u, 4u})
            for (const Case &c : cases) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(channels) + " channels, " +
                             std::to_string(size.w) + " x " + std::to_string(size.h));
                const Bytes pixels = photo_like(size.w, size.h, channels, channels);
                const std::string path = dir / "in.png";
                const Bytes file = libpng_file(pixels, size.w, size.h, channels, c.filters);
                write_bytes(path, file);
                // Checked separately because the comparisons below would also hold if the fast
                // path gave up and libpng decoded the file.
                EXPECT_TRUE(fast_path_takes(path));
                const Decoded fast = decode(path, PngDecoder::Fastest);
                EXPECT_TRUE(fast.ok) << fast.error;
                EXPECT_EQ(fast.pixels, pixels);
                EXPECT_EQ(fast, decode(path, PngDecoder::Libpng));
                // Cut short, in the image data: the same failure as libpng's.
                write_bytes(path, Bytes(file.begin(), file.begin() + long(file.size() * 3 / 4)));
                // The file now stops partway through a chunk and has no IEND. The comparison
                // includes the pixels decoded up to the cut, so the fast path must leave the same
                // partial image.
                const Decoded cut = decode(path, PngDecoder::Fastest);
                EXPECT_FALSE(cut.ok);
                EXPECT_EQ(cut, decode(path, PngDecoder::Libpng));
            }
}

// ---- hand-assembled files -------------------------------------------------------------------

void put_be32(Bytes &b, uint32_t v) {
    // Writes the highest byte first, as PNG stores its integers: 90 becomes 0, 0, 0, 90. The
    // counter is signed because the loop ends when it falls below zero.
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(v >> s));
}

// Appends one chunk as length, type, data and CRC. Any non-zero crc_xor spoils the stored checksum
// and leaves the rest of the chunk intact.
void chunk(Bytes &file, const char *type, const Bytes &data, uint32_t crc_xor = 0) {
    put_be32(file, uint32_t(data.size()));
    // An offset rather than a pointer, because the inserts that follow may move the buffer.
    const size_t at = file.size();
    file.insert(file.end(), type, type + 4);
    file.insert(file.end(), data.begin(), data.end());
    // The CRC covers the four type bytes and the data but not the length, so it starts at the type
    // and runs for 4 + data.size() bytes.
    put_be32(file, uint32_t(crc32(0, &file[at], uInt(4 + data.size()))) ^ crc_xor);
}

Bytes zlib_of(const Bytes &data) {
    // compressBound gives the largest size the output can need; compress2 then replaces n with the
    // size used, and the buffer is cut down to that.
    uLongf n = compressBound(uLong(data.size()));
    Bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, data.data(), uLong(data.size()), 6), Z_OK);
    out.resize(n);
    return out;
}

constexpr uint32_t W = 90, H = 70; // RGB

// The filtered rows of a W x H RGB image: filter bytes cycling through all five.
Bytes filtered_rows(uint32_t rows) {
    // Each row is one filter byte and W * 3 = 270 bytes of samples. Random samples are valid under
    // every filter because unfiltering wraps modulo 256. The row count is a parameter so that a
    // case can supply one row too few or too many for H.
    Bytes data = random_bytes(size_t(rows) * (W * 3 + 1), 21);
    // Overwrites the first byte of each row, so row 3 uses filter 3 and row 5 starts again at 0.
    // Left random, most of them would be invalid filter types.
    for (uint32_t y = 0; y < rows; y++)
        data[size_t(y) * (W * 3 + 1)] = uint8_t(y % 5);
    return data;
}

// The parts of a file that a case may alter before assemble joins them. Lengths and checksums of
// the IDAT chunks are computed at that point, so editing zlib damages the stream without damaging
// the chunks that carry it.
struct Assembly {
    Bytes before, after;     // whole chunks around the image data
    Bytes zlib;              // the image data
    // Must not be zero, or the loop in assemble would never advance.
    size_t idat_size = 8192; // split into IDAT chunks of this size
    uint32_t idat_crc_xor = 0;
};

Bytes assemble(const Assembly &a) {
    // The eight bytes here are the signature that opens every PNG file.
    Bytes file = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'}, ihdr;
    put_be32(ihdr, W);
    put_be32(ihdr, H);
    // Bit depth 8 and colour type 2, which is RGB, followed by the default compression and filter
    // methods and no interlacing.
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    chunk(file, "IHDR", ihdr);
    file.insert(file.end(), a.before.begin(), a.before.end());
    for (size_t at = 0; at < a.zlib.size(); at += a.idat_size) {
        const size_t n = std::min(a.idat_size, a.zlib.size() - at);
        // The last IDAT may be shorter than the others, and it alone gets the spoiled CRC, so the
        // damage shows up only after the rest of the image data has been read.
        chunk(file, "IDAT", Bytes(a.zlib.begin() + long(at), a.zlib.begin() + long(at + n)),
              at + n == a.zlib.size() ? a.idat_crc_xor : 0);
    }
    file.insert(file.end(), a.after.begin(), a.after.end());
    chunk(file, "IEND", {});
    return file;
}

Bytes one_chunk(const char *type, const Bytes &data, uint32_t crc_xor = 0) {
    Bytes b;
    chunk(b, type, data, crc_xor);
    return b;
}

struct FileCase {
    const char *name;
    // Runs on an Assembly that already holds a sound stream for the whole image, so a case states
    // only how it differs from a good file.
    std::function<void(Assembly &)> edit;
    bool fast_path; // whether the fast path takes it rather than leaving it to libpng
};

// Each case checks two things: whether the fast path takes the file itself, and that the loader's
// result matches libpng's either way. A file the fast path declines must still end in the same
// pixels or the same error.
TEST(FastPngPath, SoundAndDamagedFilesGiveLibpngsResult) {
    const Bytes text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'};
    const std::vector<FileCase> cases = {
        {"sound", [](Assembly &) {}, true},
        {"one IDAT", [](Assembly &a) { a.idat_size = a.zlib.size(); }, true},
        {"IDATs of one byte", [](Assembly &a) { a.idat_size = 1; }, false}, // header split
        {"IDATs of three bytes", [](Assembly &a) { a.idat_size = 3; }, true},
        {"text and colour chunks around the data",
         [&](Assembly &a) {
             a.before = one_chunk("gAMA", {0, 0, 0xB1, 0x8F});
             Bytes more = one_chunk("tEXt", text), after = one_chunk("zTXt", text);
             a.before.insert(a.before.end(), more.begin(), more.end());
             a.after = after;
         },
         true},
        {"unknown ancillary chunk",
         [](Assembly &a) {
             // The lower-case first letter marks the chunk as ancillary, so a decoder that does
             // not know it may skip it. The upper-case C of CRIT further down marks a critical
             // one.
             a.before = one_chunk("prVt", {1, 2});
         },
         true},
        {"bad filter byte",
         [](Assembly &a) {
             Bytes rows = filtered_rows(H);
             // Row 30 would otherwise have filter 0. The rows are compressed after the change, so
             // the stream and its checksum are sound and the filter byte is the only thing wrong.
             rows[size_t(30) * (W * 3 + 1)] = 5;
             a.zlib = zlib_of(rows);
         },
         false},
        {"short data", [](Assembly &a) { a.zlib = zlib_of(filtered_rows(H - 1)); }, false},
        {"data cut", [](Assembly &a) { a.zlib.resize(a.zlib.size() / 2); }, false},
        {"extra rows", [](Assembly &a) { a.zlib = zlib_of(filtered_rows(H + 1)); }, false},
        {"bytes after the stream",
         [](Assembly &a) {
             // The extra bytes follow the zlib stream's own end but still lie inside IDAT chunks
             // with correct CRCs.
             a.zlib.insert(a.zlib.end(), {1, 2, 3});
         },
         false},
        {"extra IDAT after a text chunk",
         [&](Assembly &a) {
             // The text chunk ends the run of IDATs, so the IDAT added behind it is no longer
             // consecutive with the image data.
             a.after = one_chunk("tEXt", text);
             Bytes idat = one_chunk("IDAT", {0});
             a.after.insert(a.after.end(), idat.begin(), idat.end());
         },
         false},
        {"bad IDAT CRC", [](Assembly &a) { a.idat_crc_xor = 1; }, false},
        {"bad ancillary CRC", [&](Assembly &a) { a.before = one_chunk("tEXt", text, 1); }, false},
        {"bad adler32", [](Assembly &a) { a.zlib.back() ^= 1; }, false},
        {"small window",
         [](Assembly &a) {
             a.zlib[0] = 0x68; // 16 KiB, the check bits set again
             a.zlib[1] = uint8_t(a.zlib[1] & 0xE0);
             // The two header bytes, read as one big-endian number, must be a multiple of 31. With
             // the second byte at 0x80, 0x6880 = 26752 leaves 30, so 1 is added, and 0x6881 =
             // 26753 = 31 * 863.
             a.zlib[1] = uint8_t(a.zlib[1] + (31 - (a.zlib[0] * 256u + a.zlib[1]) % 31) % 31);
         },
         false},
        {"preset dictionary", [](Assembly &a) { a.zlib[1] |= 0x20; }, false},
        {"colour key",
         [](Assembly &a) {
             // For an RGB image tRNS names one transparent colour as three 16-bit samples, here 1,
             // 2 and 3.
             a.before = one_chunk("tRNS", {0, 1, 0, 2, 0, 3});
         },
         false},
        {"palette",
         [](Assembly &a) {
             a.before = one_chunk("PLTE", {1, 2, 3});
         },
         false},
        {"unknown critical chunk", [](Assembly &a) { a.before = one_chunk("CRIT", {}); }, false},
        {"bad chunk name", [](Assembly &a) { a.before = one_chunk("te1t", {}); }, false},
        {"huge text chunk", [](Assembly &a) { a.before = one_chunk("tEXt", Bytes(8000001, 'a')); },
         false},
    };
    TempDir dir;
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.name);
        Assembly a;
        a.zlib = zlib_of(filtered_rows(H));
        // The Assembly is built anew for each case, so no edit carries over into the next one.
        c.edit(a);
        const std::string path = dir / "in.png";
        write_bytes(path, assemble(a));
        EXPECT_EQ(fast_path_takes(path), c.fast_path);
        const Decoded fast = decode(path, PngDecoder::Fastest);
        const Decoded reference = decode(path, PngDecoder::Libpng);
        EXPECT_EQ(fast.ok, reference.ok) << fast.error << " / " << reference.error;
        EXPECT_EQ(fast.error, reference.error);
        EXPECT_TRUE(fast.pixels == reference.pixels) << "the same pixels";
        EXPECT_EQ(fast.warnings, reference.warnings);
        // Compares which chunks were kept, their order and their side of the image data.
        EXPECT_EQ(kept_types(fast.extras.chunks), kept_types(reference.extras.chunks));
    }
}

struct ChunkCase {
    const char *name;
    // Type and data only; the test turns each pair into a whole chunk with a correct CRC, so a
    // chunk is left out because of its kind, place, size or contents and not for a bad checksum.
    std::vector<std::pair<const char *, Bytes>> before, after; // chunks around the image data
    std::string kept;                                          // as kept_types gives them
    std::string left_out;                                      // the warning, after the path
    // Every case below relies on this default: leaving a chunk out of the metadata must not push
    // the file off the fast path.
    bool fast_path = true;
};

TEST(PngMetadata, BothDecodersKeepTheSameChunksAndNameTheOthers) {
    const Bytes text = {'T', 'i', 't', 'l', 'e', 0, 'b', 'a', 'r', 's'};
    // A profile name ended by a zero byte, the compression method, and then a complete zlib stream
    // that holds no data.
    const Bytes profile = {'s', 'R', 'G', 'B', 0, 0, 0x78, 0x9C, 3, 0, 0, 0, 0, 1};
    // Two of these make 12,000,000 bytes, below the limit of 16 MiB (16,777,216), and a third
    // would make 18,000,000. Each one is also smaller than the huge text chunk that the test above
    // expects the fast path to decline.
    const Bytes big(6000000, 'x');
    // fcTL stands on both sides of the image data in that case, yet the warning names it once.
    const std::string frames = "acTL, fcTL, fdAT (an animation's frames: only its still image "
                               "is kept)";
    // Some outcomes hang on one byte. The background beyond the depth has a first sample of 0x0100
    // = 256, while 8 bits end at 255. prvt and vpAg end in a lower-case letter, which marks a
    // chunk as safe to copy into a changed image, and prVT does not.
    const std::vector<ChunkCase> cases = {
        {"colour, size and text",
         {{"gAMA", {0, 0, 0xB1, 0x8F}},
          {"cHRM", Bytes(32, 1)},
          {"iCCP", profile},
          {"pHYs", {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1}},
          {"tEXt", text},
          {"iTXt", {'A', 0, 0, 0, 0, 0, 'b'}},
          {"eXIf", {'M', 'M', 0, 42}}},
         {{"zTXt", {'C', 0, 0, 0x78, 0x9C, 3, 0, 0, 0, 0, 1}}, {"tEXt", text}},
         "gAMA cHRM iCCP pHYs tEXt iTXt eXIf / zTXt tEXt",
         ""},
        {"sRGB and a modification time",
         {{"sRGB", {0}}, {"tIME", {7, 232, 1, 2, 3, 4, 5}}},
         {},
         "sRGB tIME",
         ""},
        {"an animation",
         {{"acTL", Bytes(8, 0)}, {"fcTL", Bytes(26, 0)}},
         {{"fcTL", Bytes(26, 0)}, {"fdAT", Bytes(9, 0)}, {"tEXt", text}},
         "/ tEXt",
         frames},
        {"layout chunks",
         {{"sBIT", {5, 6, 5}},
          {"sPLT", {'p', 0, 8, 1, 2, 3, 4, 0, 1}},
          {"bKGD", {0, 1, 0, 2, 0, 3}}},
         {},
         "bKGD",
         "sBIT (a corrected pixel uses every bit); sPLT (colours the filter may have changed)"},
        {"a background beyond the depth",
         {{"bKGD", {1, 0, 0, 0, 0, 0}}},
         {},
         "",
         "bKGD (a colour the image cannot have)"},
        {"unknown chunks",
         {{"prvt", {1}}, {"prVT", {2}}},
         {{"vpAg", {3}}},
         "prvt / vpAg",
         "prVT (unknown, and not safe to copy into a changed image)"},
        {"a second gamma, a late one",
         {{"gAMA", {0, 0, 0xB1, 0x8F}}, {"gAMA", {0, 1, 0, 0}}},
         {{"cHRM", Bytes(32, 1)}},
         "gAMA",
         "gAMA (allowed once, and already given); cHRM (out of place, after the image data)"},
        {"more than the limit",
         {{"iTXt", big}, {"zTXt", big}, {"tEXt", big}, {"tEXt", text}},
         {},
         "iTXt zTXt tEXt",
         "tEXt (beyond the 16 MiB of metadata kept from one image)"},
    };
    TempDir dir;
    for (const ChunkCase &c : cases) {
        SCOPED_TRACE(c.name);
        Assembly a;
        a.zlib = zlib_of(filtered_rows(H));
        for (const auto &[type, data] : c.before) {
            const Bytes b = one_chunk(type, data);
            a.before.insert(a.before.end(), b.begin(), b.end());
        }
        for (const auto &[type, data] : c.after) {
            const Bytes b = one_chunk(type, data);
            a.after.insert(a.after.end(), b.begin(), b.end());
        }
        const std::string path = dir / "in.png";
        write_bytes(path, assemble(a));
        EXPECT_EQ(fast_path_takes(path), c.fast_path);
        // Everything left out of one file is reported in a single warning that starts with the
        // path, with the reasons joined by semicolons; when nothing is left out there must be no
        // warning at all.
        const std::vector<std::string> warning =
            c.left_out.empty()
                ? std::vector<std::string>{}
                : std::vector<std::string>{path + ": the output leaves out " + c.left_out};
        for (PngDecoder decoder : {PngDecoder::Fastest, PngDecoder::Libpng}) {
            SCOPED_TRACE(decoder == PngDecoder::Fastest ? "fastest" : "libpng");
            const Decoded d = decode(path, decoder);
            ASSERT_TRUE(d.ok) << d.error;
            EXPECT_EQ(kept_types(d.extras.chunks), c.kept);
            EXPECT_EQ(d.warnings, warning);
            // Kept as read; a background colour as 16-bit values.
            for (const PngChunk &k : d.extras.chunks) {
                // The chunk is looked up among those from its own side of the image data, so one
                // filed on the wrong side is not found unless that side has an identical chunk.
                const auto &from = k.after_image ? c.after : c.before;
                const bool read = std::any_of(from.begin(), from.end(), [&](const auto &f) {
                    return f.first == k.type && f.second == k.data;
                });
                // The 8-bit samples 1, 2 and 3 are widened by repeating the byte, which is a
                // multiplication by 257: 1 becomes 0x0101. The data therefore differs from what
                // the file held, and the search above does not apply. The parentheses keep the
                // macro from splitting the list at its commas.
                if (k.type == "bKGD")
                    EXPECT_EQ(k.data, (Bytes{1, 1, 2, 2, 3, 3}));
                else
                    EXPECT_TRUE(read) << k.type;
            }
        }
    }
}

TEST(PngMetadata, DamagedChunksAreNamedAndNoneIsKeptWithoutExtras) {
    Assembly a;
    a.zlib = zlib_of(filtered_rows(H));
    // The trailing 1 spoils the checksum. The chunk is ancillary, so the image must still load and
    // only the text is lost.
    a.before = one_chunk("tEXt", {'a', 0, 'b'}, 1);
    TempDir dir;
    const std::string path = dir / "in.png";
    write_bytes(path, assemble(a));
    // The damaged-file cases expect the fast path to decline a bad ancillary CRC, so this also
    // checks that the warning survives the fallback to libpng.
    const Decoded d = decode(path, PngDecoder::Fastest);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(kept_types(d.extras.chunks), "");
    EXPECT_EQ(d.warnings,
              std::vector<std::string>{path + ": the output leaves out tEXt "
                                              "(damaged: its checksum does not match)"});

    // A caller that keeps nothing hears nothing of what is not kept.
    std::vector<std::string> warnings;
    std::string error;
    Bytes pixels;
    RasterView view;
    auto storage = [&](uint32_t w, uint32_t h, uint32_t c) {
        pixels.resize(size_t(w) * h * c);
        return pixels.data();
    };
    // This overload takes no ImageExtras. The same damaged file must load with no warning, since
    // the caller did not ask for the chunk that was dropped.
    ASSERT_TRUE(load_png_with(path, {}, storage, view, warnings, error, PngDecoder::Fastest));
    EXPECT_TRUE(warnings.empty());
}

} // namespace
