// The whole pass as scan_image runs it through the real host, beside the plain copy of the
// same bytes, and the vesk command end to end beside decoding and encoding its PNG alone.
// Prints one table of figures and the targets they are held to; asserts nothing.
//
// Each pass case runs in a child process of its own, so that the host's peak memory is that of
// one pass. The plug-in is the real one with a stopwatch linked around the host calls that
// bound the phases of the pass (timing_plugin.cc).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "bench/bench_content.h"
#include "bench/pass_timing.h"
#include "host/core/host_core.h"
#include "host/image/image_files.h"
#include "host/plugins/plugin_process.h"
#include "hostlib/host.h"
#include "plugin/vesk.h"
#include "signal/video_signal.h"

// Measures in two halves and gathers the verdicts of both. For the pass, main forks a child per
// case, which fills an image, runs the plug-in on it and times plain copies of the same bytes,
// then sends its figures back through a pipe. For the command, it spawns vesk and a PNG round-trip
// program in turn and compares their times. Times keep the minimum over the repetitions and memory
// the maximum. One Verdicts object is carried through both halves and printed last; missed targets
// do not change the exit status.
extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace vesk;
using bench::Content;
using Clock = std::chrono::steady_clock;

constexpr uint32_t WIDTH = 6000, HEIGHT = 4000;
// 6000 x 4000 x 4 bytes is 96 MB, in units of a million bytes. Memory figures in kB of 1024 bytes
// are therefore scaled by 1.024e-3 before they are divided by it.
constexpr double DRAWABLE_MB = double(WIDTH) * HEIGHT * 4 / 1e6; // at 4 bytes per pixel

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Matches the field at the start of a line, so the name must include its colon. For "VmHWM:
// 187500 kB" the number parser skips the blanks, stops at the unit and gives 187500. A field that
// is not found gives -1.
long status_kb(const char *field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return -1;
}

// Starts a new high-water mark of resident memory for this process.
void reset_peak_memory() {
    // Writing 5 makes Linux lower VmHWM to the memory resident now. The temporary stream is closed
    // at the end of the statement, so the reset has been written before the function returns.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// ---- the pass through the host -------------------------------------------------------------

struct PassCase {
    Content content;
    int bpp;
    bool new_layer;
    int action;
};

// Crosses the pipe from child to parent as raw bytes, so it must stay trivially copyable: the
// error is a fixed array because a std::string would carry a pointer into the child's memory.
// Times start at 1e9 so that the first measurement replaces them through std::min.
struct PassResult {
    bool ok = false;
    char error[240] = "";
    double unsafe = 0;               // fraction of the pixels
    double loop = 1e9;               // seconds, best of the repetitions; likewise below
    double read = 1e9;               // gimp_pixel_rgn_get_rect
    double write = 1e9;              // gimp_pixel_rgn_set_rect
    double prepare = 1e9;            // tables and buffers
    double copy_warm = 1e9;          // the source bytes into a destination already in memory
    double copy_new = 1e9;           // the source bytes into newly allocated memory
    double copy_new_out = 1e9;       // the result bytes into newly allocated memory
    long host_kb = 0, plugin_kb = 0; // largest of the repetitions
};

// The index must be 0 to 2, with no check here. The table asks for a name only when the action is
// not 0.
const char *action_name(int action) {
    static const char *const names[] = {"luminance", "saturation", "blacken"};
    return names[action];
}

// Copies n bytes from `from`, first into new memory and then again over the same memory.
void time_copies(const uint8_t *from, size_t n, double &into_new, double &warm) {
    auto t = Clock::now();
    // A large new block usually has no pages behind it yet, so the first copy also pays for the
    // page faults; the second finds the pages in place. That difference is what separates the two
    // figures.
    auto *to = static_cast<uint8_t *>(std::malloc(n));
    std::memcpy(to, from, n);
    into_new = seconds_since(t);
    t = Clock::now();
    std::memcpy(to, from, n);
    warm = seconds_since(t);
    // Reading a copied byte into a volatile gives the copies a visible use, so that they are not
    // optimised away.
    volatile uint8_t keep = to[n / 2];
    (void)keep;
    std::free(to);
}

// Steps by bpp and tests the first three bytes, so alpha plays no part. The tables are built for
// NTSC first because the test depends on them; n must not be 0.
double unsafe_fraction(const uint8_t *p, size_t n, int bpp) {
    build_signal_tables(STANDARD_NTSC);
    size_t unsafe = 0;
    for (size_t i = 0; i < n; i++, p += bpp)
        unsafe += size_t(pixel_is_unsafe(p[0], p[1], p[2]));
    return double(unsafe) / double(n);
}

// One repetition, merged into out. On failure it returns false with a message in error, and
// figures from earlier repetitions stay in out, where the caller's unset ok flag marks them as
// unusable.
bool run_once(const PassCase &c, PassResult &out, std::string &error) {
    // A new core for each repetition means that no image of an earlier one is still held when
    // memory is measured.
    host::HostCore core;
    const host::OneLayerImage made = core.create_one_layer_image(
        "Background", WIDTH, HEIGHT, c.bpp == 4 ? RGBA_IMAGE : RGB_IMAGE, error);
    if (made.pixels == nullptr)
        return false;
    const int32_t image = made.image, layer = made.layer;
    uint8_t *pixels = made.pixels;
    bench::make_content(c.content, STANDARD_NTSC, pixels, WIDTH, HEIGHT, c.bpp);
    // Counted before the plug-in runs, because an in-place pass may change these very pixels. The
    // content is the same in each repetition, so a fraction already found is kept.
    if (out.unsafe == 0)
        out.unsafe = unsafe_fraction(pixels, size_t(WIDTH) * HEIGHT, c.bpp);

    std::vector<protocol::Value> params;
    const int32_t types[] = {PARAM_INT32, PARAM_IMAGE, PARAM_DRAWABLE,
                             PARAM_INT32, PARAM_INT32, PARAM_INT32};
    // Pairs with types by position: run mode, image, drawable, signal standard, action, and 1 or 0
    // for a new layer. Reordering one array means reordering the other.
    const int32_t values[] = {RUN_NONINTERACTIVE, image,    layer,
                              STANDARD_NTSC,      c.action, c.new_layer ? 1 : 0};
    for (int i = 0; i < 6; i++) {
        protocol::Value v;
        v.type = types[i];
        v.i = values[i];
        params.push_back(v);
    }
    // Reset only after the image has been made and its colours counted, so that the working memory
    // of those steps does not count towards the host's peak.
    reset_peak_memory();
    host::RunResult r = host::run_plugin(core, VESK_BENCH_TIMING_PLUGIN, PLUG_IN_NAME, params, {});
    // Read before the copies below, whose buffers are as large as the layers and would raise the
    // peak.
    long host_kb = status_kb("VmHWM:");
    const std::vector<uint8_t> *timing = core.get_data(bench::PASS_TIMING_KEY);
    // The timings come back as plain bytes stored in the host under a key. The size must match the
    // struct exactly before they are copied into it.
    if (!r.ok || timing == nullptr || timing->size() != sizeof(bench::PassTiming)) {
        error = r.ok ? "the timing plug-in reported nothing" : r.error;
        return false;
    }
    bench::PassTiming t;
    // Copying into a real object avoids reading the struct through a byte buffer that need not be
    // aligned for it.
    std::memcpy(&t, timing->data(), sizeof t);
    out.loop = std::min(out.loop, t.loop_ns * 1e-9);
    out.read = std::min(out.read, t.read_ns * 1e-9);
    out.write = std::min(out.write, t.write_ns * 1e-9);
    out.prepare = std::min(out.prepare, t.prepare_ns * 1e-9);
    out.host_kb = std::max(out.host_kb, host_kb);
    out.plugin_kb = std::max(out.plugin_kb, long(t.peak_kb));

    // The limits, measured on the same bytes in the same run.
    const host::Image *im = core.image(image);
    const host::Layer *source = core.layer(layer);
    // The first layer in the image's list is taken as the result. Writing gets a copy figure of
    // its own because this layer can hold a different number of bytes from the source.
    const host::Layer *result = core.layer(im->layers[0]);
    double copy_new, copy_warm, copy_new_out, unused;
    time_copies(source->pixels.data(), source->pixels.size(), copy_new, copy_warm);
    time_copies(result->pixels.data(), result->pixels.size(), copy_new_out, unused);
    out.copy_new = std::min(out.copy_new, copy_new);
    out.copy_warm = std::min(out.copy_warm, copy_warm);
    out.copy_new_out = std::min(out.copy_new_out, copy_new_out);
    return true;
}

// The first failed repetition ends the case with ok still false. The message is cut to fit the
// fixed array, including its terminating zero.
PassResult run_case_here(const PassCase &c, int repetitions) {
    PassResult out;
    std::string error;
    for (int i = 0; i < repetitions; i++)
        if (!run_once(c, out, error)) {
            std::snprintf(out.error, sizeof out.error, "%s", error.c_str());
            return out;
        }
    out.ok = true;
    return out;
}

// Runs the case in a child process and hands back what it measured.
PassResult run_case(const PassCase &c, int repetitions) {
    // Pipe trouble, a failed fork and a child that dies all come back as a result with ok false
    // and a message, so one bad case does not stop the table.
    PassResult out;
    int fds[2];
    if (::pipe(fds) != 0) {
        std::snprintf(out.error, sizeof out.error, "pipe: %s", std::strerror(errno));
        return out;
    }
    // Empties the output buffers before the fork; otherwise the child would inherit a second copy
    // of any table text still waiting.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The child never returns from this block. It leaves through _exit, which skips exit
        // handlers and stream flushing that belong to the parent.
        PassResult r = run_case_here(c, repetitions);
        // The struct is a few hundred bytes, well under what a Linux pipe takes in one piece, so
        // one write and one read are enough and the child does not wait for the reader.
        bool sent = ::write(fds[1], &r, sizeof r) == ssize_t(sizeof r);
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now, so a child that dies without writing gives
    // end of file here instead of a wait without end. A failed fork skips the read.
    bool got = pid > 0 && ::read(fds[0], &out, sizeof out) == ssize_t(sizeof out);
    ::close(fds[0]);
    // Waiting after the read collects the child, so no zombie is left and the next case does not
    // start beside it.
    if (pid > 0)
        ::waitpid(pid, nullptr, 0);
    if (!got) {
        // Clears whatever a short read may have left, so that no partial figures reach the table.
        out = PassResult{};
        std::snprintf(out.error, sizeof out.error, "the benchmark process failed");
    }
    return out;
}

// ---- the command end to end ----------------------------------------------------------------

struct CommandResult {
    bool ok = false;
    double seconds = 1e9; // best of the repetitions
    long host_kb = 0, plugin_kb = 0;
    long tree_kb = 0; // the peak of the process tree's memory, largest of the samplings
};

// The memory of process `root` and every process under it, in kB, as /proc has it now: PSS
// summed, which shares each page among the processes that map it, so that the libraries and
// the pixels in shared memory count once however many plug-ins map them (adding each one's
// resident size would not). Shared memory counts apart, since pixels written into a memfd
// that no process maps yet are in no process's PSS: each memfd a process of the tree holds
// open counts once at the size it has taken, or the PSS of the shared memory mapped, whichever
// is larger. The tree is found from each process's parent, read once a process (`parents`
// keeps them from sample to sample).
long tree_memory_kb(pid_t root, std::map<pid_t, pid_t> &parents) {
    DIR *proc = ::opendir("/proc");
    if (proc == nullptr)
        return 0;
    std::map<pid_t, pid_t> now;
    while (dirent *e = ::readdir(proc)) {
        char *end;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        auto known = parents.find(pid_t(pid));
        if (known != parents.end()) {
            now.insert(*known);
            continue;
        }
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        // "pid (comm) state ppid ...": the name may hold spaces and brackets.
        const size_t close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        char state;
        long parent;
        if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) == 2)
            now[pid_t(pid)] = pid_t(parent);
    }
    ::closedir(proc);
    parents = now;
    std::set<pid_t> tree = {root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto &[pid, parent] : now)
            if (tree.count(parent) != 0 && tree.insert(pid).second)
                grew = true;
    }
    long private_kb = 0, mapped_shmem_kb = 0;
    std::map<std::pair<dev_t, ino_t>, long> memfds; // kB each
    for (pid_t pid : tree) {
        const std::string dir = "/proc/" + std::to_string(pid);
        std::ifstream in(dir + "/smaps_rollup");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("Pss:", 0) == 0)
                private_kb += std::strtol(line.c_str() + 4, nullptr, 10);
            else if (line.rfind("Pss_Shmem:", 0) == 0) {
                const long kb = std::strtol(line.c_str() + 10, nullptr, 10);
                private_kb -= kb;
                mapped_shmem_kb += kb;
            }
        std::error_code ec;
        for (const fs::directory_entry &fd : fs::directory_iterator(dir + "/fd", ec)) {
            char target[64];
            const ssize_t n = ::readlink(fd.path().c_str(), target, sizeof target - 1);
            struct stat st;
            if (n <= 0 || std::strncmp(target, "/memfd:", 7) != 0 ||
                ::stat(fd.path().c_str(), &st) != 0)
                continue;
            memfds[{st.st_dev, st.st_ino}] = long(st.st_blocks) / 2;
        }
    }
    long held_kb = 0;
    for (const auto &m : memfds)
        held_kb += m.second;
    return private_kb + std::max(mapped_shmem_kb, held_kb);
}

// Waits for `pid`, sampling the memory of its process tree every millisecond or so when
// `peak_kb` is given and keeping the largest sum there.
void wait_for(pid_t pid, int &status, long *peak_kb) {
    if (peak_kb == nullptr) {
        ::waitpid(pid, &status, 0);
        return;
    }
    std::map<pid_t, pid_t> parents;
    const timespec pause = {0, 1000000};
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        *peak_kb = std::max(*peak_kb, tree_memory_kb(pid, parents));
        ::nanosleep(&pause, nullptr);
    }
}

// Runs vesk with the given arguments; peak memory per process through the preloaded reporter,
// and when `sample_tree`, the peak of the whole process tree's (the sampling costs time: the
// run's time is then not kept).
bool run_vesk_once(const std::vector<std::string> &args, const fs::path &work, CommandResult &out,
                   bool sample_tree = false) {
    fs::path log = work / "peak.log";
    fs::remove(log);
    std::vector<std::string> env_text = {"VESK_HOME=" + (work / "home").string(),
                                         std::string("LD_PRELOAD=") + VESK_BENCH_PEAK_LIBRARY,
                                         "VESK_BENCH_PEAK_LOG=" + log.string()};
    for (char **e = environ; *e != nullptr; e++)
        if (std::strncmp(*e, "VESK_HOME=", 10) != 0 && std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
            env_text.push_back(*e);
    std::vector<char *> env, argv = {const_cast<char *>(VESK_BENCH_COMMAND)};
    for (std::string &s : env_text)
        env.push_back(s.data());
    env.push_back(nullptr);
    std::vector<std::string> args_copy = args;
    for (std::string &s : args_copy)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    auto t = Clock::now();
    pid_t pid;
    int rc = ::posix_spawn(&pid, VESK_BENCH_COMMAND, &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    long tree_kb = 0;
    wait_for(pid, status, sample_tree ? &tree_kb : nullptr);
    double s = seconds_since(t);
    // check exits 1 when it finds unsafe pixels: that is its verdict, not a failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1)
        return false;
    if (sample_tree)
        out.tree_kb = std::max(out.tree_kb, tree_kb);
    else
        out.seconds = std::min(out.seconds, s);
    std::ifstream in(log);
    std::string program;
    long kb;
    while (in >> program >> kb) {
        if (program == "vesk")
            out.host_kb = std::max(out.host_kb, kb);
        else if (program == "vesk-plugin")
            out.plugin_kb = std::max(out.plugin_kb, kb);
    }
    return true;
}

struct CodecResult {
    bool ok = false;
    double both = 1e9;                 // seconds of the whole program, best of the repetitions
    double decode = 1e9, encode = 1e9; // as it reports them
};

// Decoding and encoding alone, with the host's own image-file code and settings, as a program
// of its own: timed as vesk is, from start to exit.
bool time_codec_once(const std::string &png, const fs::path &work, CodecResult &out) {
    const std::string report = (work / "roundtrip.txt").string();
    const std::string copy = (work / "roundtrip.png").string();
    std::vector<char *> argv = {const_cast<char *>(VESK_BENCH_ROUNDTRIP),
                                const_cast<char *>(png.c_str()), const_cast<char *>(copy.c_str()),
                                nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The program's standard output becomes the report file, emptied on each run so that the line
    // read below belongs to this one.
    posix_spawn_file_actions_addopen(&actions, 1, report.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    auto t = Clock::now();
    pid_t pid;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The order matters: the process is waited for only if it was spawned, and its status is
    // examined only after the wait has filled it in.
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return false;
    out.both = std::min(out.both, seconds_since(t));
    std::ifstream in(report);
    std::string line;
    std::getline(in, line);
    // Both labels must be in the first line, or the two times stay as they were. Each label with
    // its blank is 7 characters long, so for "decode 0.5" the number is read from the 0 onwards.
    size_t d = line.find("decode "), e = line.find("encode ");
    if (d != std::string::npos && e != std::string::npos) {
        out.decode = std::min(out.decode, std::atof(line.c_str() + d + 7));
        out.encode = std::min(out.encode, std::atof(line.c_str() + e + 7));
    }
    return true;
}

struct CommandFigures {
    CodecResult codec;
    CommandResult run, in_place, check;
};

// Each program runs once per repetition, in turn, so that a machine whose speed drifts during
// the benchmark slows them alike; each keeps its best time. Then each runs twice more with its
// process tree's memory sampled.
CommandFigures time_commands(const std::string &png, const fs::path &work, int repetitions) {
    CommandFigures f;
    const std::string out = (work / "out.png").string();
    const std::vector<std::string> args[3] = {{"run", png, "-o", out, "--quiet"},
                                              {"run", png, "-o", out, "--in-place", "--quiet"},
                                              {"check", png, "--quiet"}};
    CommandResult *const results[3] = {&f.run, &f.in_place, &f.check};
    bool ok[4] = {true, true, true, true};
    for (int i = 0; i < repetitions; i++) {
        ok[0] = ok[0] && time_codec_once(png, work, f.codec);
        for (int k = 0; k < 3; k++)
            ok[k + 1] = ok[k + 1] && run_vesk_once(args[k], work, *results[k]);
    }
    for (int i = 0; i < 2; i++)
        for (int k = 0; k < 3; k++)
            ok[k + 1] = ok[k + 1] && run_vesk_once(args[k], work, *results[k], true);
    f.codec.ok = ok[0];
    for (int k = 0; k < 3; k++)
        results[k]->ok = ok[k + 1];
    return f;
}

bool make_photo_png(const std::string &path, uint32_t width, uint32_t height) {
    host::Raster r;
    r.width = width;
    r.height = height;
    r.channels = 3;
    r.pixels.resize(size_t(width) * height * 3);
    bench::make_content(Content::Photo, STANDARD_NTSC, r.pixels.data(), width, height, 3);
    std::string error;
    if (host::save_png(path, r, error))
        return true;
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
}

// The PNG's size in MB at 4 bytes per pixel, from its header; 0 when it is not a PNG.
double drawable_mb_of(const std::string &png) {
    std::ifstream in(png, std::ios::binary);
    uint8_t h[24] = {};
    if (!in.read(reinterpret_cast<char *>(h), sizeof h) || std::memcmp(h + 12, "IHDR", 4) != 0)
        return 0;
    auto be32 = [&](int at) {
        return double(uint32_t(h[at]) << 24 | uint32_t(h[at + 1]) << 16 | uint32_t(h[at + 2]) << 8 |
                      h[at + 3]);
    };
    return be32(16) * be32(20) * 4 / 1e6;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// ---- the table -----------------------------------------------------------------------------

struct Verdicts {
    int met = 0, missed = 0;
    std::vector<std::string> misses;
    // Counts one target and returns its mark. The limit itself still passes: a ratio of exactly 3
    // meets a limit of 3. Both marks are one character wide, so the columns stay in line.
    std::string mark(double value, double limit, const std::string &what) {
        if (value <= limit) {
            met++;
            return " ";
        }
        missed++;
        misses.push_back(what);
        return "!";
    }
};

// 24 million pixels in 0.048 s come out as 500.
double mpx_per_s(double seconds) {
    return double(WIDTH) * HEIGHT / seconds / 1e6;
}

void print_pass_header() {
    // One format serves both heading lines; its columns follow the order of the values in
    // print_pass_row, so change them together.
    const char *format = "%-38s %6s %9s %6s %7s %7s %6s %7s %6s %7s %7s %6s %6s\n";
    std::printf(format, "", "", "loop", "loop", "copy", "loop", "read", "read", "write", "write",
                "plug-in", "host", "both");
    std::printf(format, "pass", "unsafe", "Mpx/s", "ms", "ms", "/copy", "ms", "/new", "ms", "/new",
                "MB", "MB", "/drw");
}

void print_pass_row(const PassCase &c, const PassResult &r, Verdicts &v) {
    char name[64];
    std::snprintf(name, sizeof name, "%s %s %s%s%s", bench::content_name(c.content),
                  c.bpp == 4 ? "RGBA" : "RGB", c.new_layer ? "new layer" : "in place",
                  c.action == 0 ? "" : ", ", c.action == 0 ? "" : action_name(c.action));
    // A failed case counts as one missed target, with its message in the closing list, and its
    // ratios are not formed because the times may still be placeholders.
    if (!r.ok) {
        std::printf("%-38s failed: %s\n", name, r.error);
        v.missed++;
        v.misses.push_back(std::string(name) + ": " + r.error);
        return;
    }
    // Each phase is set against the copy that resembles it: the loop against memory already in
    // place, reading and writing against new memory. That keeps the targets largely independent of
    // the machine's speed.
    double loop_ratio = r.loop / r.copy_warm;
    double read_ratio = r.read / r.copy_new;
    double write_ratio = r.write / r.copy_new_out;
    // Host and plug-in peaks are added, as if both occurred at once. 187500 kB in all is 192 MB,
    // which is 2 drawables.
    double memory = (r.host_kb + r.plugin_kb) * 1.024e-3 / DRAWABLE_MB;
    std::string loop_mark = " ";
    // Only the photo and the distinct colours have a loop target, 3 and 15 copies. The few colours
    // keep a blank mark but are still held to the read, write and memory limits.
    if (c.content == Content::Photo)
        loop_mark = v.mark(loop_ratio, 3, std::string(name) + ": pixel loop over 3 x copy");
    else if (c.content == Content::DistinctColours)
        loop_mark = v.mark(loop_ratio, 15, std::string(name) + ": pixel loop over 15 x copy");
    std::string read_mark = v.mark(read_ratio, 1.5, std::string(name) + ": read over 1.5 x");
    std::string write_mark = v.mark(write_ratio, 1.5, std::string(name) + ": write over 1.5 x");
    std::string memory_mark = v.mark(memory, 5, std::string(name) + ": memory over 5 x");
    std::printf("%-38s %5.1f%% %9.0f %6.1f %7.1f %6.1f%s %6.1f %6.2f%s %6.1f %6.2f%s %7.0f %6.0f "
                "%5.2f%s\n",
                name, r.unsafe * 100, mpx_per_s(r.loop), r.loop * 1e3, r.copy_warm * 1e3,
                loop_ratio, loop_mark.c_str(), r.read * 1e3, read_ratio, read_mark.c_str(),
                r.write * 1e3, write_ratio, write_mark.c_str(), r.plugin_kb * 1.024e-3,
                r.host_kb * 1.024e-3, memory, memory_mark.c_str());
}

void print_command_row(const char *name, const CommandResult &r, double alone, double drawable_mb,
                       bool timed_target, Verdicts &v) {
    if (!r.ok) {
        std::printf("%-38s failed\n", name);
        return;
    }
    double ratio = r.seconds / alone;
    double memory = r.tree_kb * 1.024e-3 / drawable_mb;
    std::string mark = timed_target ? v.mark(ratio, 1.2, std::string(name) + ": over 1.2 x") : " ";
    // Every process the command runs, as the machine running it meets them.
    std::string memory_mark = v.mark(memory, 4, std::string(name) + ": memory over 4 x");
    std::printf("%-38s %8.3f s %9.3f s %6.2f%s %10.0f %7.0f %7.0f %5.2f%s\n", name, r.seconds,
                alone, ratio, mark.c_str(), r.plugin_kb * 1.024e-3, r.host_kb * 1.024e-3,
                r.tree_kb * 1.024e-3, memory, memory_mark.c_str());
}

struct Options {
    int repetitions = 3;
    std::string png; // end-to-end input; made here when empty
    bool pass = true, command = true;
};

// Returns false for an unknown argument and for an option whose value is missing. Repetitions are
// raised to at least 1, so text that is not a number, which atoi reads as 0, gives one run.
bool parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--repetitions" && i + 1 < argc)
            o.repetitions = std::max(1, std::atoi(argv[++i]));
        else if (a == "--png" && i + 1 < argc)
            o.png = argv[++i];
        else if (a == "--pass-only")
            o.command = false;
        else if (a == "--command-only")
            o.pass = false;
        else
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s [--repetitions N] [--png INPUT.png] [--pass-only | "
                     "--command-only]\n",
                     argv[0]);
        return 2;
    }
    std::printf("%u x %u pixels (%.0f MB at 4 bytes per pixel), NTSC, best of %d; "
                "'!' marks a missed target\n",
                WIDTH, HEIGHT, DRAWABLE_MB, o.repetitions);
    std::printf("/copy: against copying the source bytes into a buffer already in memory; /new: "
                "against copying the\nbytes moved into newly allocated memory; /drw: peak "
                "memory of host and plug-in together, in drawables\nof 4 bytes per pixel; in the "
                "commands, plug-in MB and host MB are the largest single process's\nresident peak, "
                "tree MB the peak of PSS summed over every process the command runs, its shared\n"
                "memory counted once whether mapped or not (sampled about every millisecond), and "
                "/drw that\nsum in drawables\n\n");
    Verdicts v;
    if (o.pass) {
        print_pass_header();
        std::vector<PassCase> cases;
        for (Content content : {Content::Photo, Content::FewColours, Content::DistinctColours})
            for (int bpp : {3, 4})
                for (bool new_layer : {false, true})
                    cases.push_back({content, bpp, new_layer, ACTION_REDUCE_LUMINANCE});
        cases.push_back({Content::DistinctColours, 3, true, ACTION_REDUCE_SATURATION});
        cases.push_back({Content::DistinctColours, 3, true, ACTION_BLACKEN});
        for (const PassCase &c : cases) {
            print_pass_row(c, run_case(c, o.repetitions), v);
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    if (o.command) {
        fs::path work = fs::temp_directory_path() / ("vesk-bench-" + std::to_string(::getpid()));
        fs::create_directories(work / "home");
        // The large picture, and a small one, where what every process loads counts most.
        std::vector<std::string> pngs = {o.png.empty() ? (work / "photo.png").string() : o.png,
                                         (work / "photo-1mp.png").string()};
        if ((o.png.empty() && !make_photo_png(pngs[0], WIDTH, HEIGHT)) ||
            !make_photo_png(pngs[1], 1000, 1000))
            return 1;
        for (const std::string &png : pngs) {
            CommandFigures f = time_commands(png, work, o.repetitions);
            if (!f.codec.ok) {
                std::fprintf(stderr, "%s: cannot decode and encode\n", png.c_str());
                return 1;
            }
            const double drawable_mb = drawable_mb_of(png);
            std::printf("%-38s %10s %11s %7s %10s %7s %7s %6s\n", fs::path(png).filename().c_str(),
                        "vesk", "alone", "ratio", "plug-in MB", "host MB", "tree MB", "/drw");
            print_command_row("vesk run (new layer) vs decode+encode", f.run, f.codec.both,
                              drawable_mb, true, v);
            print_command_row("vesk run --in-place vs decode+encode", f.in_place, f.codec.both,
                              drawable_mb, true, v);
            print_command_row("vesk check vs decode", f.check, f.codec.decode, drawable_mb, false,
                              v);
            std::printf("alone: png_roundtrip, decoding and encoding the PNG with vesk's own code, "
                        "%.3f s from start to exit\n(decode %.3f s, encode %.3f s as it reports "
                        "them); %.1f MB at 4 bytes per pixel, load %s\n\n",
                        f.codec.both, f.codec.decode, f.codec.encode, drawable_mb,
                        load_average().c_str());
        }
        fs::remove_all(work);
    }
    std::printf("\ntargets: %d met, %d missed\n", v.met, v.missed);
    for (const std::string &m : v.misses)
        std::printf("  missed: %s\n", m.c_str());
    return 0;
}
