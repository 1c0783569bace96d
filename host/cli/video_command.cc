/*
 * Tells whether an input is a video, refuses options that do not fit it, and runs the two video
 * commands. A command goes to the function linked into this executable when there is one;
 * otherwise a helper program is spawned with the same arguments and its exit status becomes this
 * one's. Two globals carry that choice: set_video_work fills the linked functions and
 * keep_command_line the arguments, so both belong before the commands run. The helper's early
 * standard error comes back through a pipe and is turned into a one-line failure when the helper
 * ends badly.
 */
#include "host/cli/video_command.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "host/base/install_layout.h"
#include "host/base/signal_cleanup.h"
#include "host/steps/command_output.h"
#include "host/steps/preflight.h"
#include "hostlib/unique_fd.h"

extern char **environ;

namespace vesk::host {

namespace {

// Those FFmpeg both reads and writes; an input of another extension is known by its bytes.
const std::initializer_list<const char *> VIDEO_EXTENSIONS = {
    ".mkv",  ".mov", ".mp4", ".m4v",  ".webm", ".avi", ".mxf", ".nut", ".mpg",
    ".mpeg", ".ts",  ".mts", ".m2ts", ".ogv",  ".flv", ".3gp", ".dv",  ".y4m"};

// The length is checked first, so memcmp stays inside the n bytes read: with n = 6, at = 4 and
// length = 4, 6 >= 8 fails and nothing is compared. The length is passed because some signatures
// hold zero bytes, where strlen would stop short.
bool starts_with(const uint8_t *b, size_t n, size_t at, const char *text, size_t length) {
    return n >= at + length && std::memcmp(b + at, text, length) == 0;
}

// For "II*" the length of 4 takes in the literal's closing zero, which is the fourth byte of a
// little-endian TIFF header.
bool image_signature(const uint8_t *b, size_t n) {
    return starts_with(b, n, 0, "\x89PNG", 4) || starts_with(b, n, 0, "\xff\xd8\xff", 3) ||
           starts_with(b, n, 0, "II*", 4) || starts_with(b, n, 0, "MM\0*", 4);
}

bool video_signature(const uint8_t *b, size_t n) {
    // MP4 and QuickTime files open with a four-byte box size, so the box type is looked for at
    // offset 4.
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
// Stays empty until keep_command_line runs, and hand_over refuses to start the helper while it is.
std::vector<std::string> command_line;

// What a program that could not start said, on one line: its lines joined, less the name that
// opens each.
std::string one_line(const std::string &text, const std::string &program) {
    // With program "vesk", the text "vesk: a", an empty line and "b" gives "a; b": the name, colon
    // and space are cut, and empty lines add no separator.
    std::string line, all;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        if (line.rfind(program + ": ", 0) == 0)
            line.erase(0, program.size() + 2);
        if (!line.empty())
            all += (all.empty() ? "" : "; ") + line;
    }
    return all;
}

// vesk hands the command, as it was given, to vesk-video, installed below the same prefix, and
// ends as it ends. Until vesk-video takes its standard error back (VESK_STDERR_FD) what it says
// goes here: the system's loader, when it cannot map vesk-video's libraries, says so there, and
// that becomes the command's one line.
int hand_over(const std::string &file) {
    const std::string helper = installed_video_helper();
    if (command_line.empty())
        throw Failure{2, "cannot start " + helper + ", which works on video files: no command"};
    // Takes the error number as an argument because posix_spawn returns its error, while pipe2 and
    // fcntl leave theirs in errno.
    const auto cannot = [&](int err) {
        if (lack_of_memory(err))
            return no_memory(file, "the video helper " + helper);
        return Failure{2, "cannot start " + helper +
                              ", which works on video files: " + std::strerror(err)};
    };
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw cannot(errno);
    // Above the descriptors that the file actions write, so that none is overwritten early.
    vesk::UniqueFd said(::fcntl(fds[0], F_DUPFD_CLOEXEC, 10));
    vesk::UniqueFd saying(::fcntl(fds[1], F_DUPFD_CLOEXEC, 10));
    ::close(fds[0]);
    ::close(fds[1]);
    if (!said.valid() || !saying.valid())
        throw cannot(errno);
    // An inherited VESK_STDERR_FD is left out below, so the helper finds just this value, which
    // must match the descriptor 3 set up in the file actions.
    std::vector<std::string> env_text = {"VESK_STDERR_FD=3"};
    for (char **e = environ; *e != nullptr; e++)
        if (std::strncmp(*e, "VESK_STDERR_FD=", 15) != 0)
            env_text.emplace_back(*e);
    // These pointers lead into the strings' own storage, so they are taken once env_text has
    // stopped growing; both lists end in the null that posix_spawn needs.
    std::vector<char *> env, args;
    for (std::string &e : env_text)
        env.push_back(e.data());
    env.push_back(nullptr);
    for (std::string &a : command_line)
        args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The order matters: the real standard error is saved as 3 before the pipe replaces it as 2.
    // The copies made by dup2 stay open across the exec, unlike the close-on-exec originals.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, 3);
    posix_spawn_file_actions_adddup2(&actions, saying.get(), STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t mask;
    child_signal_mask(mask);
    posix_spawnattr_setsigmask(&attr, &mask);
    // Without this flag the mask set above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int rc;
    {
        // One hold covers both the spawn and the registration of the pid, so the child is already
        // known to hand_on_signals when the hold ends.
        auto hold = hold_signal_cleanup();
        rc = ::posix_spawn(&pid, helper.c_str(), &actions, &attr, args.data(), env.data());
        if (rc == 0)
            hand_on_signals(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        throw cannot(rc);
    // The pipe reports its end only when no write end is open, so keeping this one would leave the
    // loop below waiting forever.
    saying.reset();

    std::string text;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(said.get(), buf, sizeof buf);
        // Past 4096 bytes the loop still reads but drops what comes, so the helper cannot block on
        // a full pipe. A last append at 4095 bytes can bring the text to 4607.
        if (n > 0 && text.size() < 4096)
            text.append(buf, size_t(n));
        else if (n == 0 || (n < 0 && errno != EINTR))
            break;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    stop_handing_on(pid);
    const std::string said_text = one_line(text, command_line[0]);
    // Text from a helper that exited with 0 is dropped; a bad end without text falls through to
    // the plain status below.
    if (!said_text.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        // The loader cannot map a library when the address space is full.
        if (said_text.find("failed to map segment") != std::string::npos ||
            said_text.find("annot allocate memory") != std::string::npos)
            throw no_memory(file, "the video helper's libraries (" + said_text + ")");
        throw Failure{2, file + ": " + helper + " could not start: " + said_text};
    }
    if (WIFSIGNALED(status))
        die_of(WTERMSIG(status)); // as the helper died, for a shell around it to see the same
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

} // namespace

void set_video_work(const VideoWork &work) {
    linked_work = work;
}

void keep_command_line(int argc, char **argv) {
    command_line.assign(argv, argv + argc);
}

// A named file gets only the path and extension check; the rules below are for standard output,
// and the first one broken is the one told.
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
    // Standard input is not probed, since bytes read here would be lost to whoever reads it next.
    if (path == "-")
        return false;
    // Must reach past offset 188, where the second MPEG transport packet begins.
    uint8_t head[192];
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char *>(head), sizeof head);
    // A file shorter than the buffer fails the read, and gcount gives what did arrive. A file that
    // cannot be opened gives 0, which leaves the extension to decide.
    const size_t n = in ? sizeof head : size_t(std::max<std::streamsize>(in.gcount(), 0));
    // Content beats the name: a PNG called clip.mp4 is an image.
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
    // A negative number means the option was not given, so an explicit 0 is refused too.
    if (start >= 0)
        throw Failure{2, "--start takes a video input"};
    if (duration >= 0)
        throw Failure{2, "--duration takes a video input"};
}

void refuse_videos_in_batch(const std::vector<std::string> &inputs, const std::string &frames,
                            const std::string &codec, double start, double duration) {
    // Videos are looked for before the options, so a video in the list is what gets told even when
    // --frames is also given.
    for (const std::string &in : inputs)
        if (is_video_input(in))
            throw Failure{2, in + (inputs.size() == 1
                                       ? ": a video is named alone on the command line, not in "
                                         "--from and not with a folder for -o"
                                       : ": a video is worked on alone, not in a batch of inputs")};
    refuse_video_options(frames, codec, start, duration);
}

int check_video_command(const CheckConfig &c) {
    // The linked function comes first, which also keeps an executable that has one from spawning
    // the helper again.
    if (linked_work.check != nullptr)
        return linked_work.check(c);
    return guarded(c.input, c.json, [&] { return hand_over(c.input); });
}

int run_video_command(const RunConfig &c) {
    if (linked_work.run != nullptr)
        return linked_work.run(c);
    return guarded(c.input, c.json, [&] { return hand_over(c.input); });
}

} // namespace vesk::host
