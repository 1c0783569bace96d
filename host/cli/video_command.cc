#include "host/cli/video_command.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <unistd.h>

#include "host/base/install_layout.h"
#include "host/steps/command_output.h"
#include "host/steps/preflight.h"

namespace vesk::host {

namespace {

// Those FFmpeg both reads and writes; an input of another extension is known by its bytes.
const std::initializer_list<const char *> VIDEO_EXTENSIONS = {
    ".mkv",  ".mov", ".mp4", ".m4v",  ".webm", ".avi", ".mxf", ".nut", ".mpg",
    ".mpeg", ".ts",  ".mts", ".m2ts", ".ogv",  ".flv", ".3gp", ".dv",  ".y4m"};

bool starts_with(const uint8_t *b, size_t n, size_t at, const char *text, size_t length) {
    return n >= at + length && std::memcmp(b + at, text, length) == 0;
}

bool image_signature(const uint8_t *b, size_t n) {
    return starts_with(b, n, 0, "\x89PNG", 4) || starts_with(b, n, 0, "\xff\xd8\xff", 3) ||
           starts_with(b, n, 0, "II*", 4) || starts_with(b, n, 0, "MM\0*", 4);
}

bool video_signature(const uint8_t *b, size_t n) {
    for (const char *atom : {"ftyp", "moov", "mdat", "wide", "free", "skip"})
        if (starts_with(b, n, 4, atom, 4))
            return true;
    return starts_with(b, n, 0, "\x1a\x45\xdf\xa3", 4) ||                          // EBML
           (starts_with(b, n, 0, "RIFF", 4) && starts_with(b, n, 8, "AVI ", 4)) || //
           starts_with(b, n, 0, "\x06\x0e\x2b\x34", 4) ||                          // MXF key
           starts_with(b, n, 0, "nut/multimedia container", 24) ||
           starts_with(b, n, 0, "\0\0\x01\xba", 4) || // MPEG program stream
           starts_with(b, n, 0, "OggS", 4) || starts_with(b, n, 0, "FLV", 3) ||
           starts_with(b, n, 0, "YUV4MPEG2", 9) ||
           (n > 188 && b[0] == 0x47 && b[188] == 0x47); // two MPEG transport packets
}

bool video_extension(const std::string &path) {
    const std::string ext = lower_extension(path);
    return std::any_of(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end(),
                       [&](const char *e) { return ext == e; });
}

// Set by vesk-video, the executable that links the work on frames.
VideoWork linked_work;
std::vector<std::string> command_line;

// vesk hands the command, as it was given, to vesk-video, installed below the same prefix.
[[noreturn]] void hand_over() {
    const std::string helper = installed_video_helper();
    std::vector<char *> args;
    for (std::string &a : command_line)
        args.push_back(a.data());
    args.push_back(nullptr);
    if (!command_line.empty())
        ::execv(helper.c_str(), args.data());
    throw Failure{2, "cannot start " + helper +
                         ", which works on video files: " + std::strerror(errno)};
}

} // namespace

void set_video_work(const VideoWork &work) {
    linked_work = work;
}

void keep_command_line(int argc, char **argv) {
    command_line.assign(argv, argv + argc);
}

void check_video_output(const RunConfig &c) {
    if (c.output != "-")
        return check_output(c.output, c.input, "output", VIDEO_EXTENSIONS);
    if (!c.raw.given())
        throw Failure{2, "-o - writes bare frames of a --raw input or a PNG of an image; write "
                         "a video's frames to a video file"};
    if (c.json)
        throw Failure{2, "-o - writes the frames to standard output, where --json would print "
                         "its lines too: write them to a file, or leave out --json"};
    if (!c.codec.empty())
        throw Failure{2, "-o - writes bare frames, which no --codec encodes: write a video file"};
    if (::isatty(STDOUT_FILENO) == 1)
        throw Failure{2, "-o - writes bare frames to standard output, which is a terminal: pipe "
                         "them into a program or redirect them to a file"};
}

bool is_video_input(const std::string &path) {
    if (path == "-")
        return false;
    uint8_t head[192];
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char *>(head), sizeof head);
    const size_t n = in ? sizeof head : size_t(std::max<std::streamsize>(in.gcount(), 0));
    if (image_signature(head, n))
        return false;
    return video_signature(head, n) || video_extension(path);
}

void refuse_video_options(const std::string &frames, const std::string &codec, double start,
                          double duration) {
    if (!frames.empty())
        throw Failure{2, "--frames takes a video input"};
    if (!codec.empty())
        throw Failure{2, "--codec takes a video input"};
    if (start >= 0)
        throw Failure{2, "--start takes a video input"};
    if (duration >= 0)
        throw Failure{2, "--duration takes a video input"};
}

void refuse_videos_in_batch(const std::vector<std::string> &inputs, const std::string &frames,
                            const std::string &codec, double start, double duration) {
    for (const std::string &in : inputs)
        if (is_video_input(in))
            throw Failure{2, in + (inputs.size() == 1
                                       ? ": a video is named alone on the command line, not in "
                                         "--from and not with a folder for -o"
                                       : ": a video is worked on alone, not in a batch of inputs")};
    refuse_video_options(frames, codec, start, duration);
}

int check_video_command(const CheckConfig &c) {
    if (linked_work.check != nullptr)
        return linked_work.check(c);
    return guarded(c.input, c.json, [&]() -> int { hand_over(); });
}

int run_video_command(const RunConfig &c) {
    if (linked_work.run != nullptr)
        return linked_work.run(c);
    return guarded(c.input, c.json, [&]() -> int { hand_over(); });
}

} // namespace vesk::host
