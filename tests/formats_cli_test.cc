// The vesk command on the formats users deliver: TIFF and JPEG in, TIFF out, 16 bits kept end to
// end, and images through pipes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <jpeglib.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/image/image_files.h"
#include "tests/command_fixture.h"
#include "tests/file_bytes.h"
#include "tests/tiff_bytes.h"

namespace {

namespace fs = std::filesystem;
using vesk::host::DeepRaster;
using vesk::host::ImageExtras;
using vesk::host::Raster;
using vesk::host::RasterView;

// Runs the vesk command on images made in the test's folder and checks its exit status, its
// messages and the pixels it writes. Formats::SetUp decodes the sample into bars_, from which the
// tests write TIFF and JPEG inputs; outputs come back through load_any, so that they are compared
// as decoded samples. Each call of vesk replaces out and err, so text needed later is copied
// first. stdin_from and stdout_to stay in force from one call to the next until a test changes
// them. Status 1 means that unsafe pixels were found or left, 2 that the command refused.
const std::string kSample = VESK_TEST_SAMPLE;

struct Loaded {
    Raster eight;
    DeepRaster deep; // empty for an 8-bit file
};

// Any format the command reads, its 16-bit samples kept.
Loaded load_any(const fs::path &p) {
    Loaded l;
    // The loader calls this with the image's size and decodes straight into the returned buffer,
    // which therefore must not be resized afterwards. The product is taken in size_t so that a
    // large image cannot overflow 32 bits.
    auto storage = [&](uint32_t w, uint32_t h, uint32_t c) {
        l.eight.width = w, l.eight.height = h, l.eight.channels = c;
        l.eight.pixels.assign(size_t(w) * h * c, 0);
        return l.eight.pixels.data();
    };
    vesk::host::LoadOptions opt;
    opt.keep_16_bit = true;
    RasterView view;
    ImageExtras extras;
    std::vector<std::string> warnings;
    std::string error;
    // EXPECT, because ASSERT cannot be used in a function that returns a value. After a failure
    // the caller still gets a Loaded, possibly an empty one.
    EXPECT_TRUE(vesk::host::load_image_into(p, opt, storage, view, extras, warnings, error))
        << error;
    l.deep = std::move(extras.deep);
    return l;
}

// Takes three channels only: rows are width * 3 bytes apart. JPEG loses detail, so tests compare
// against what the file decodes to and not against the raster passed in.
void write_jpeg(const fs::path &p, const Raster &rgb) {
    FILE *file = std::fopen(p.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    // The error handler has to be in place before jpeg_create_compress, which may already report
    // through it. The standard one ends the process on a fatal error.
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, file);
    c.image_width = rgb.width;
    c.image_height = rgb.height;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set first; the quality comes after, or the
    // defaults would overwrite it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    for (uint32_t y = 0; y < rgb.height; y++) {
        JSAMPROW row = const_cast<uint8_t *>(rgb.pixels.data() + size_t(y) * rgb.width * 3);
        jpeg_write_scanlines(&c, &row, 1);
    }
    // Finishing writes out what is still buffered, so the file is closed only after this.
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::fclose(file);
}

class Formats : public CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        fs::copy_file(kSample, path("bars.png"));
        bars_ = load_any(path("bars.png")).eight;
    }

    // A failed save ends this helper but not the test, which goes on and fails again where it uses
    // the file.
    void save_png(const std::string &name, const Raster &r) {
        std::string error;
        ASSERT_TRUE(vesk::host::save_png(path(name).string(), r, error)) << error;
    }
    void save_tiff(const std::string &name, const RasterView &r) {
        std::string error;
        ASSERT_TRUE(vesk::host::save_tiff(path(name).string(), r, {}, error)) << error;
    }
    void save_tiff(const std::string &name, const DeepRaster &r) {
        std::string error;
        ASSERT_TRUE(vesk::host::save_tiff(path(name).string(), r, {}, error)) << error;
    }

    // Both the status and the parse are checked without stopping, so output that is not JSON is
    // recorded as a failure and gives back a null value.
    nlohmann::json json_of(const std::string &args, int status) {
        EXPECT_EQ(vesk(args + " --json"), status) << args << "\n" << err;
        nlohmann::json j;
        EXPECT_NO_THROW(j = nlohmann::json::parse(out)) << args << "\n" << out;
        return j;
    }

    Raster bars_;
};

// Each input against a PNG of the pixels it decodes to: the same counts, the same output.
TEST_F(Formats, TiffAndJpegInputsCountAsTheSamePixelsInPng) {
    Raster see_through = bars_;
    see_through.channels = 4;
    see_through.pixels.clear();
    // i counts bytes in steps of three, so i / 3 is the pixel's number. Alpha runs from 0 to 255
    // and starts again: pixel 300 gets 44.
    for (size_t i = 0; i < bars_.pixels.size(); i += 3) {
        see_through.pixels.insert(see_through.pixels.end(), &bars_.pixels[i], &bars_.pixels[i + 3]);
        see_through.pixels.push_back(uint8_t(i / 3 % 256));
    }
    save_tiff("bars.tif", RasterView(&bars_));
    save_tiff("alpha.tiff", RasterView(&see_through));
    save_tiff("misnamed.jpg", RasterView(&bars_)); // read by what it holds
    write_jpeg(path("bars.jpg"), bars_);
    for (const char *input : {"bars.tif", "alpha.tiff", "misnamed.jpg", "bars.jpg"}) {
        SCOPED_TRACE(input);
        // The reference is rewritten for each input from its own decoded pixels, so what JPEG
        // compression changed is the same on both sides.
        save_png("same.png", load_any(path(input)).eight);
        const nlohmann::json checked = json_of(std::string("check ") + input, 1);
        EXPECT_EQ(checked["unsafe_pixels"], json_of("check same.png", 1)["unsafe_pixels"]);
        // Equal counts would prove little if both were zero, so a good number of unsafe pixels is
        // required too.
        EXPECT_GT(checked["unsafe_pixels"].get<uint64_t>(), 1000u);
        const nlohmann::json ran = json_of(std::string("run ") + input + " -o out.png -q", 1);
        const nlohmann::json png = json_of("run same.png -o same-out.png -q", 1);
        EXPECT_EQ(ran["unsafe_pixels"], png["unsafe_pixels"]);
        EXPECT_EQ(ran["changed_pixels"], png["changed_pixels"]);
        EXPECT_EQ(load_any(path("out.png")).eight.pixels,
                  load_any(path("same-out.png")).eight.pixels);
    }
}

TEST_F(Formats, TiffOutputsHoldWhatThePngOutputHolds) {
    // Three RGBA pixels: red that is fully transparent, the same red opaque, and a
    // half-transparent grey.
    Raster mixed{3, 1, 4, {255, 0, 0, 0, 255, 0, 0, 255, 90, 90, 90, 128}};
    save_png("mixed.png", mixed);
    struct Case {
        const char *input, *output, *options;
        int status; // 1: the plain fix leaves some unsafe
    };
    const Case cases[] = {
        {"bars.png", "out.tif", "--in-place", 1},
        {"bars.png", "out.TIFF", "", 1},
        {"mixed.png", "out.tiff", "--action blacken", 0},
    };
    for (const Case &c : cases) {
        const std::string args = std::string("run ") + c.input + " -q " + c.options;
        SCOPED_TRACE(args);
        // The two runs differ only in the output's name, so any difference between the files comes
        // from the format.
        ASSERT_EQ(vesk(args + " -o " + c.output), c.status) << err;
        ASSERT_EQ(vesk(args + " -o out.png"), c.status) << err;
        const Loaded tiff = load_any(path(c.output)), png = load_any(path("out.png"));
        // Looks at the contents, so a PNG written under a TIFF name would be caught.
        EXPECT_EQ(vesk::host::sniff_image_format(path(c.output)), vesk::host::ImageFormat::Tiff);
        EXPECT_EQ(tiff.eight.channels, png.eight.channels);
        EXPECT_EQ(tiff.eight.pixels, png.eight.pixels);
        // An 8-bit input must not come out as a 16-bit file.
        EXPECT_TRUE(tiff.deep.samples.empty());
    }
    // JPEG is read but not written: the run ends with status 2 and a list of the extensions it
    // does take.
    EXPECT_EQ(vesk("run bars.png -o out.jpg"), 2);
    EXPECT_NE(err.find("use .png or .tif or .tiff or .ora"), std::string::npos) << err;
}

// The pixels the filter leaves alone keep their 16-bit samples; a changed one is its 8-bit
// result times 257. PNG and TIFF outputs hold the same samples, in place or under a new layer.
TEST_F(Formats, SixteenBitTiffStaysSixteenBitEndToEnd) {
    for (uint32_t channels : {3u, 4u}) {
        // Pure red (unsafe, changed), then two safe colours with low bits a reduction drops.
        const std::vector<uint16_t> colours = {65535,  0,     0,     0x1234, 0x5678,
                                               0x9abc, 30001, 29999, 30000};
        DeepRaster in{3, 1, channels, {}};
        for (size_t i = 0; i < colours.size(); i += 3) {
            in.samples.insert(in.samples.end(), &colours[i], &colours[i + 3]);
            if (channels == 4)
                in.samples.push_back(65535);
        }
        save_tiff("in.tif", in);
        for (const char *options : {"--in-place", ""}) {
            SCOPED_TRACE(std::to_string(channels) + " channels " + options);
            for (const char *output : {"out.tif", "out.png"}) {
                ASSERT_EQ(vesk(std::string("run in.tif -q ") + options + " -o " + output), 1)
                    << err;
                EXPECT_EQ(err.find("reduced"), std::string::npos) << err;
                const Loaded back = load_any(path(output));
                // Asserted before the samples are indexed, since a file reduced to 8 bits would
                // have none here.
                ASSERT_EQ(back.deep.samples.size(), in.samples.size()) << output;
                const uint32_t out_channels = back.deep.channels;
                // The corrected red is 181 in 8 bits, stored as 181 * 257 = 46517. The factor maps
                // 255 to exactly 65535.
                EXPECT_EQ(back.deep.samples[0], 181 * 257) << output;
                // A trip through 8 bits would show in both pixels: 0x1234 would come back as
                // 0x1212, and 30001, 29999 and 30000 would all become 117 * 257 = 30069.
                for (uint32_t p = 1; p < 3; p++)
                    for (uint32_t k = 0; k < out_channels; k++)
                        EXPECT_EQ(back.deep.samples[p * out_channels + k],
                                  in.samples[p * channels + k])
                            << output << " pixel " << p;
            }
        }
    }
}

// The filter never changes alpha: a corrected pixel keeps its 16-bit alpha sample, however
// faint, rather than the 8-bit alpha times 257 (110 would become 0, 65000 65021).
TEST_F(Formats, ACorrectedPixelKeepsItsSixteenBitAlpha) {
    // All but 65535 would change on a trip through 8 bits. 32897 is one more than 128 * 257, so it
    // would come back as 32896, and 1 would become 0.
    const std::vector<uint16_t> alphas = {110, 65000, 32897, 65535, 1};
    DeepRaster in{uint32_t(alphas.size()), 1, 4, {}};
    for (uint16_t a : alphas)
        in.samples.insert(in.samples.end(), {65535, 0, 0, a}); // pure red: unsafe, changed
    save_tiff("in.tif", in);
    for (const char *output : {"out.tif", "out.png"}) {
        ASSERT_EQ(vesk(std::string("run in.tif -q --in-place -o ") + output), 1) << err;
        const Loaded back = load_any(path(output));
        ASSERT_EQ(back.deep.samples.size(), in.samples.size()) << output;
        for (size_t p = 0; p < alphas.size(); p++) {
            EXPECT_EQ(back.deep.samples[p * 4 + 3], alphas[p]) << output << " pixel " << p;
            // The red must have changed, or the alpha check would say nothing about corrected
            // pixels. This holds for the faintest alpha, 1, as well.
            EXPECT_NE(back.deep.samples[p * 4], 65535) << output << " pixel " << p << " unchanged";
        }
    }
}

// stdout carries the image alone; the summary goes to stderr.
TEST_F(Formats, PipesCarryOneImage) {
    ASSERT_EQ(vesk("run bars.png -o file.png -q"), 1) << err;
    // With a file as output the summary goes to stdout. It is kept here as the reference for the
    // piped runs, which replace out.
    const std::string summary = out;
    stdin_from = "bars.png";
    stdout_to = "piped.png";
    ASSERT_EQ(vesk("run - -o - -q"), 1) << err;
    // Compares the files byte for byte, not just their pixels, so piping may not alter the
    // encoding either.
    EXPECT_EQ(slurp(path("piped.png")), slurp(path("file.png")));
    EXPECT_EQ(err, summary);

    save_tiff("bars.tif", RasterView(&bars_));
    stdin_from = "bars.tif";
    // The image now goes to a named file, so stdout is captured as text again and must hold the
    // same summary as the PNG run.
    stdout_to = "stdout";
    ASSERT_EQ(vesk("run - -o from-stdin.tif -q"), 1) << err;
    EXPECT_EQ(out, summary);
    EXPECT_EQ(load_any(path("from-stdin.tif")).eight.pixels,
              load_any(path("file.png")).eight.pixels);
    // Standard input is still bars.tif. 144000 of 640 x 480 = 307200 pixels is 46.875 %, printed
    // as 46.9.
    EXPECT_EQ(vesk("check -"), 1) << err;
    EXPECT_EQ(out, "144000 of 307200 pixels unsafe for NTSC (46.9 %): fail at 0 %; peaks "
                   "130.83/58.49 IRE\n");
}

// A TIFF cut short in its pixel data: the command names the rows it lost, in one line with
// status 2, writes nothing and leaves the file as it was.
TEST_F(Formats, ATiffCutShortNamesItsRowsAndIsLeftAsItWas) {
    Bytes cut = tiff_directory_first(8, 6, 2, false);
    // Erasing 30 bytes needs at least that many, or the iterator would fall before the start. The
    // cut reaches only the last two of the six rows, 4 and 5, which the message has to name.
    ASSERT_GT(cut.size(), 30u);
    cut.erase(cut.end() - 30, cut.end());
    write_bytes(path("cut.tif").string(), cut);
    for (const char *args : {"check cut.tif", "run cut.tif -o out.png", "run cut.tif -o out.tif"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(vesk(args), 2);
        // Compares the whole of stderr, so an additional warning or a second line would fail.
        EXPECT_EQ(err,
                  "vesk: cut.tif: damaged TIFF data: the data of rows 4 to 5 runs past the end "
                  "of the file (the file is cut short or damaged)\n");
        EXPECT_FALSE(fs::exists(path("out.png")));
        EXPECT_FALSE(fs::exists(path("out.tif")));
        EXPECT_EQ(read_bytes(path("cut.tif").string()), cut);
    }
}

TEST_F(Formats, PipesRefusedWithReasonAndNothingLeft) {
    fs::create_directories(path("tmp"));
    { std::ofstream(path("junk")) << "not an image\n"; }
    // Temporaries go to a folder used for nothing else, so the check at the end can tell whether a
    // refused run left one behind.
    const std::string tmp = "TMPDIR='" + path("tmp").string() + "'";
    stdin_from = "bars.png";
    stdout_to = "piped.png";
    struct Case {
        const char *args;
        const char *message;
    };
    const Case cases[] = {
        {"run - -o - --max-pixels 1000", "standard input: 640 x 480 pixels exceeds the limit"},
        {"run junk -o -", "junk: not a PNG, TIFF or JPEG file"},
        {"run - -o - --mask -", "-: unknown mask extension"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vesk(c.args, tmp), 2) << c.args;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.args << "\n" << err;
        // The redirection creates the file before the command starts, so the check is for an empty
        // file and not for a missing one.
        EXPECT_EQ(slurp(path("piped.png")), "") << c.args;
    }
    stdin_from = "junk";
    EXPECT_EQ(vesk("check -", tmp), 2);
    EXPECT_NE(err.find("standard input: not a PNG, TIFF or JPEG file"), std::string::npos) << err;
    // More bytes than one pixel and its metadata could take: refused before it is all read.
    std::ofstream(path("long")).close();
    // Sets the length without writing the data; the added bytes read as zeros. The file has to be
    // longer than the 16777232 bytes named in the message.
    fs::resize_file(path("long"), vesk::host::METADATA_LIMIT + 100);
    stdin_from = "long";
    EXPECT_EQ(vesk("check - --max-pixels 1", tmp), 2);
    EXPECT_NE(err.find("standard input: more than 16777232 bytes"), std::string::npos) << err;

    // Its summary would be mixed into the image: --json says so, in JSON.
    stdout_to = "stdout";
    // The refusal itself must be JSON on stdout, since json_of parses out even when status 2 is
    // expected.
    const std::string refusal = json_of("run bars.png -o -", 2)["error"];
    EXPECT_NE(refusal.find("--json would print its summary"), std::string::npos) << refusal;
    EXPECT_TRUE(fs::is_empty(path("tmp")));
}

TEST_F(Formats, ATerminalIsNoPipe) {
    if (std::system("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "script(1) is not installed";
    // script gives the command a terminal for stdin and stdout, and copies out what it printed.
    for (const char *args : {"run bars.png -o -", "check -"}) {
        // script's -e passes on the command's exit status, -c names the command and -q drops
        // script's own messages. The command stands in single quotes inside the double-quoted -c
        // argument, so its path may hold spaces.
        const std::string cmd = "cd '" + dir_.string() + "' && VESK_HOME=home script -qec \"'" +
                                VESK_TEST_COMMAND + "' " + args +
                                "\" /dev/null >stdout 2>stderr </dev/null";
        const int rc = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(rc)) << args;
        EXPECT_EQ(WEXITSTATUS(rc), 2) << args;
        // On a terminal, stdout and stderr are one stream, so the error message arrives in
        // script's stdout.
        EXPECT_NE(slurp(path("stdout")).find("terminal"), std::string::npos)
            << args << "\n"
            << slurp(path("stdout"));
    }
    // The dash must not have been taken for a file name.
    EXPECT_FALSE(fs::exists(path("-")));
}

} // namespace
