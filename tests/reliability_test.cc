// Whatever arrives from the other end of the socket or from the data store: a clear message
// and a clean exit, never a crash, a hang, a damaged input or a partial output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "host/core/data_store.h"
#include "host/image/image_files.h"
#include "hostlib/host.h"
#include "hostlib/wire.h"
#include "tests/command_fixture.h"

// These tests drive the command as a separate process and judge it by exit status, captured output
// and the files left in its folder. The command tests share a fixture that saves a small picture
// and keeps its file bytes, so damage to the input shows as a byte difference. For the opposite
// direction the test plays the host: it spawns the real plug-in on one end of a socket pair, sends
// it hand-built frames, closes the socket and waits for the exit. Small helpers build those frames
// byte by byte, because the regular sender could not produce broken ones.
extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace vesk;

// These are expanded by the build as macros, so the tests run the binaries of the same build tree.
// kPlugin must outlive the spawn, which is handed its character pointer.
const std::string kVesk = VESK_TEST_COMMAND;
const std::string kPlugin = VESK_TEST_PLUGIN;
const std::string kFaultyDir = VESK_TEST_FAULTY_DIR;

class Reliability : public CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        host::Raster r;
        // Three by two pixels of three channels need exactly 18 bytes: red, green and near black
        // in the first row, then yellow, near black and blue.
        r.width = 3;
        r.height = 2;
        r.channels = 3;
        r.pixels = {255, 0, 0, 0, 255, 0, 9, 9, 9, 255, 255, 0, 1, 2, 3, 0, 0, 255};
        std::string error;
        ASSERT_TRUE(host::save_png((dir_ / "in.png").string(), r, error)) << error;
        // The saved file is read back so that later comparisons are of encoded bytes: rewriting
        // the input with the same pixels but another encoding would count as damage.
        input_ = slurp(dir_ / "in.png");
    }

    std::string input_;
};

TEST_F(Reliability, FaultyPluginsAreReportedAndNothingIsWritten) {
    struct Case {
        const char *fault;
        const char *command;
        int status;
        const char *message;
    };
    // Work that could not be done is status 2, in run as in check, whatever stopped it; a refused
    // call fails a run that its plug-in says went well.
    const Case cases[] = {
        {"crash", "run", 2, "crashed (signal 11"},
        {"exit", "run", 2, "exited with status 3 before returning its results"},
        {"garbage", "run", 2, "malformed unknown frame"},
        {"oversized", "run", 2, "oversized frame"},
        {"hang", "run", 2, "did not finish within 1 seconds and was stopped"},
        {"hang", "check", 2, "did not finish within 1 seconds and was stopped"},
        {"badreturn", "run", 2, "malformed return values"},
        {"refuse", "run", 2,
         "in.png: plug_in_vesk failed: the host refused gimp_drawable_fill: no drawable 999999"},
        {"refuse", "check", 2, "the host refused gimp_drawable_fill: no drawable 999999"},
    };
    for (const Case &c : cases) {
        const std::string what = std::string(c.fault) + " " + c.command;
        auto started = std::chrono::steady_clock::now();
        int status =
            vesk(std::string(c.command) + " in.png" +
                     (c.command == std::string("run") ? " -o out.png" : "") + " --timeout 1 -q",
                 "VESK_PLUGIN_PATH='" + kFaultyDir + "' VESK_FAULT=" + c.fault);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(status, c.status) << what << "\n" << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << what << "\n" << err;
        EXPECT_EQ(out, "") << what;
        EXPECT_LT(seconds, 30) << what; // a bound, not a speed measurement: no hang
        EXPECT_FALSE(fs::exists(dir_ / "out.png")) << what;
        EXPECT_EQ(slurp(dir_ / "in.png"), input_) << what;
        for (const auto &e : fs::directory_iterator(dir_)) // no temporary left behind
            EXPECT_EQ(e.path().filename().string().find(".out.png"), std::string::npos);
    }
}

// Lack of memory, wherever it strikes, is one status and one message naming the file.
TEST_F(Reliability, LackOfMemoryIsReportedAsSuch) {
#ifdef VESK_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory needs more address space than the limit";
#endif
    host::Raster big;
    big.width = big.height = 4000;
    big.channels = 3;
    big.pixels.assign(size_t(4000) * 4000 * 3, 0);
    for (size_t i = 0; i < big.pixels.size(); i += 3)
        big.pixels[i] = 255; // pure red: every pixel unsafe
    std::string error;
    ASSERT_TRUE(host::save_png((dir_ / "big.png").string(), big, error)) << error;
    struct Case {
        const char *args;
        const char *env;
        long memory_kb;
        const char *message;
    };
    const std::string faulty = "VESK_PLUGIN_PATH='" + kFaultyDir + "' VESK_FAULT=hoard";
    const std::string cramped_read =
        "VESK_PLUGIN_PATH='" + kFaultyDir + "' VESK_FAULT=cramped-read";
    const std::string cramped_write =
        "VESK_PLUGIN_PATH='" + kFaultyDir + "' VESK_FAULT=cramped-write";
    const Case cases[] = {
        // The host cannot hold the decoded input.
        {"run big.png -o out.png", "", 60000, "big.png: not enough memory for 4000 x 4000 pixels"},
        {"check big.png", "", 60000, "big.png: not enough memory for 4000 x 4000 pixels"},
        // The host cannot give a plug-in the layer it asks for; the plug-in says all went well.
        {"run in.png -o out.png", faulty.c_str(), 800000,
         "in.png: not enough memory for what gimp_layer_new asked of the host"},
        {"check in.png", faulty.c_str(), 800000,
         "in.png: not enough memory for what gimp_layer_new asked of the host"},
        // The plug-in cannot map the pixels it is lent or is to lend; it says all went well.
        {"run in.png -o out.png", cramped_read.c_str(), 0,
         "in.png: not enough memory for what gimp_pixel_rgn_get_rect asked of the host (in the "
         "plug-in: cannot map shared pixels: Cannot allocate memory)"},
        {"check in.png", cramped_read.c_str(), 0,
         "in.png: not enough memory for what gimp_pixel_rgn_get_rect asked of the host"},
        {"run in.png -o out.png", cramped_write.c_str(), 0,
         "in.png: not enough memory for what gimp_pixel_rgn_set_rect asked of the host (in the "
         "plug-in: cannot map shared pixels: Cannot allocate memory)"},
        {"check in.png", cramped_write.c_str(), 0,
         "in.png: not enough memory for what gimp_pixel_rgn_set_rect asked of the host"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vesk(std::string(c.args) + " -q", c.env, c.memory_kb), 2) << c.args << "\n"
                                                                            << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.args << "\n" << err;
        EXPECT_FALSE(fs::exists(dir_ / "out.png")) << c.args;
    }
    // However short memory is, a check that cannot do its work gives no verdict.
    for (long kb = 100000; kb <= 500000; kb += 25000) {
        int status = vesk("check big.png -q", "", kb);
        if (status == 1)
            EXPECT_EQ(out, "16000000 of 16000000 pixels unsafe for NTSC (100 %): fail at 0 %; "
                           "peaks 93.64/58.49 IRE\n")
                << kb;
        else
            EXPECT_EQ(status, 2) << kb << " KB\n" << out << err;
    }
}

// Many runs storing at the same time: every key survives and the file stays whole.
TEST_F(Reliability, ConcurrentRunsLeaveAReadableStore) {
    const int runs = 50;
    // Each run goes into a background subshell and writes its own output picture, while all share
    // one VESK_HOME and therefore one store. Errors are appended with 2>>, since a plain 2> would
    // let a later run truncate what an earlier one reported.
    std::string cmd;
    for (int i = 0; i < runs; i++)
        cmd += "(VESK_PLUGIN_PATH='" + kFaultyDir + "' VESK_FAULT=store '" + kVesk +
               "' run in.png -o out" + std::to_string(i) + ".png -q >/dev/null 2>>stderr) & ";
    // A bare wait returns 0 whatever the jobs returned, so the status checked below covers only
    // the shell itself. A failed run has to show up in the collected error text or as a missing
    // key.
    cmd += "wait";
    ASSERT_EQ(std::system(("cd '" + dir_.string() + "' && VESK_HOME='" + (dir_ / "home").string() +
                           "' bash -c \"" + cmd + "\"")
                              .c_str()),
              0);
    EXPECT_EQ(slurp(dir_ / "stderr"), "");
    std::vector<std::string> warnings;
    // Opening the store the way the host does must raise no warning; the file is then decoded
    // separately to count its keys.
    host::DataStore store((dir_ / "home").string(), &warnings);
    EXPECT_TRUE(warnings.empty());
    std::string file = slurp(dir_ / "home/procedure-data");
    std::vector<uint8_t> bytes(file.begin(), file.end());
    std::map<std::string, std::vector<uint8_t>> data;
    std::string why;
    ASSERT_TRUE(host::DataStore::decode(bytes, data, why)) << why;
    // Two runs that read the same old store and wrote it back one after the other would lose a
    // key, and the count would fall to 49 or less.
    EXPECT_EQ(data.size(), size_t(runs));
}

TEST_F(Reliability, DamagedStoresAreReportedOnceAndIgnored) {
    // Not a store, a store cut short, and a store whose checksum no longer matches.
    std::map<std::string, std::vector<uint8_t>> good = {
        {"plug_in_vesk", std::vector<uint8_t>(20, 0)}};
    std::vector<uint8_t> whole = host::DataStore::encode(good);
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + 20);
    std::vector<uint8_t> flipped = whole;
    flipped[20] ^= 0x40;
    // A whole store whose record is not the size of the plug-in's settings.
    std::vector<uint8_t> wrong_size =
        host::DataStore::encode({{"plug_in_vesk", std::vector<uint8_t>(21, 1)}});
    for (const auto &bytes : {std::vector<uint8_t>{'h', 'i'}, cut, flipped, wrong_size}) {
        std::ofstream(dir_ / "home/procedure-data", std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        EXPECT_EQ(vesk("run in.png -o out.png --last-values -q", ""), 1) << err; // still unsafe
        size_t first = err.find("stored settings ignored");
        EXPECT_NE(first, std::string::npos) << err;
        EXPECT_EQ(err.find("stored settings ignored", first + 1), std::string::npos) << err;
        fs::remove(dir_ / "out.png");
    }
}

// The real plug-in facing a host that breaks the protocol.
struct PluginOutcome {
    // Holds the exit status, or 128 plus the signal number if a signal ended the process.
    int status = -1;
    std::string stderr_text;
};

// Runs the plug-in on one end of a socket pair while `host` plays the other end in this thread.
// When `host` returns, the socket is closed, so a callback that does nothing is a host that hangs
// up at once. An ASSERT failing inside the callback leaves just the callback; the closing and
// waiting still happen.
PluginOutcome run_plugin_against(const std::function<void(int)> &host, const fs::path &dir) {
    int fds[2];
    // Close-on-exec keeps the plug-in from inheriting the host's end. With a copy of it open in
    // the child, closing it here would not look like a hang-up to the plug-in.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The plug-in's end moves to descriptor 10 or above so that it cannot already be 3.
    // Duplicating 3 onto itself might leave close-on-exec set, and the plug-in would start without
    // its socket; a real duplicate has the flag cleared.
    int theirs = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    ::close(fds[1]);
    std::string err_path = (dir / "plugin-stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs, 3);
    // Truncating the file keeps the messages of an earlier case from satisfying a later one.
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // argv takes pointers to non-const characters, hence the local arrays. The "3" is the
    // descriptor number set up above.
    char run[] = "-run", three[] = "3";
    char *argv[] = {const_cast<char *>(kPlugin.c_str()), run, three, nullptr};
    pid_t pid;
    EXPECT_EQ(::posix_spawn(&pid, kPlugin.c_str(), &actions, nullptr, argv, environ), 0);
    // The parent's copy of the plug-in's end is closed next. If it stayed open, a host callback
    // waiting for a frame would see no end of stream after the plug-in died.
    posix_spawn_file_actions_destroy(&actions);
    ::close(theirs);
    host(fds[0]);
    ::close(fds[0]);
    // The plug-in must end by itself; the bound only keeps a failing test from hanging.
    PluginOutcome out;
    int status = 0;
    // waitpid with WNOHANG returns 0 while the child runs, so this polls for about five seconds:
    // 500 times 10 ms.
    for (int i = 0; i < 500 && ::waitpid(pid, &status, WNOHANG) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // If the loop already reaped the child, this call returns -1 and leaves status alone. It
    // returns 0 only for a child still running, which is then killed and waited for so that no
    // zombie remains.
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the plug-in did not end";
    }
    // A plug-in killed by signal 9 gives 137, so a death by signal can't be mistaken for the
    // status 1 or 0 that the tests expect.
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    out.stderr_text = slurp(err_path);
    return out;
}

// Sends bytes as they are, with no check that they form a frame. It returns void because ASSERT
// macros need that, and a failure returns from this helper, not from its caller.
void send_raw(int sock, std::vector<uint8_t> bytes) {
    ASSERT_EQ(::write(sock, bytes.data(), bytes.size()), ssize_t(bytes.size()));
}

// Eight bytes, kind then length, each with its lowest byte first: a length of 100 becomes 64 00 00
// 00 in hexadecimal.
std::vector<uint8_t> header(uint32_t kind, uint32_t length) {
    std::vector<uint8_t> h;
    for (uint32_t v : {kind, length})
        for (int i = 0; i < 4; i++)
            h.push_back(uint8_t(v >> (8 * i)));
    return h;
}

// The length in the header is not adjusted to the payload, which is what lets a case announce 100
// bytes and send three.
std::vector<uint8_t> with_payload(std::vector<uint8_t> h, const std::vector<uint8_t> &p) {
    h.insert(h.end(), p.begin(), p.end());
    return h;
}

void send_run_request(int sock) {
    // The count of 6 must match the list of values below, each sent as a type followed by its
    // value.
    wire::Writer w;
    w.str("plug_in_vesk").u32(6);
    for (int32_t v : {1, 1, 2, 0, 0, 1})
        w.i32(PARAM_INT32).i32(v);
    w.u32(0); // no buffers let go
    std::string error;
    ASSERT_TRUE(wire::send_frame(sock, wire::Kind::RunRequest, w, error)) << error;
}

// Waits for the plug-in's first call, then answers it with `reply`.
void answer_first_call(int sock, std::vector<uint8_t> reply) {
    wire::Frame call;
    std::string error;
    ASSERT_EQ(wire::recv_frame(sock, call, 5000, error), wire::RecvStatus::Ok) << error;
    if (!reply.empty())
        send_raw(sock, reply);
}

TEST_F(Reliability, PluginEndsCleanlyWhenTheHostBreaksTheProtocol) {
    struct Case {
        const char *what;
        std::function<void(int)> host;
        const char *message;
    };
    const Case cases[] = {
        {"truncated header",
         [](int s) {
             send_raw(s, {1, 0, 0});
         },
         "in the middle of a frame"},
        {"truncated payload",
         [](int s) {
             send_raw(s, with_payload(header(1, 100), {1, 2, 3}));
         },
         "in the middle of a frame"},
        {"oversized", [](int s) { send_raw(s, header(1, 0x7fffffff)); }, "oversized frame"},
        {"wrong kind", [](int s) { send_raw(s, header(2, 0)); }, "expected a run request"},
        {"too many params",
         [](int s) {
             send_raw(s, with_payload(header(1, 8), {0, 0, 0, 0, 0xff, 0xff, 0, 0}));
         },
         "malformed run request"},
        {"lets go of a buffer it was never sent",
         [](int s) {
             wire::Writer w;
             w.str("plug_in_vesk").u32(0).u32(1).u32(5);
             std::string error;
             ASSERT_TRUE(wire::send_frame(s, wire::Kind::RunRequest, w, error)) << error;
         },
         "malformed run request (the host let go of buffer 5, which it does not hold)"},
        {"garbage reply",
         [](int s) {
             send_run_request(s);
             answer_first_call(s, with_payload(header(2, 3), {7, 7, 7}));
         },
         "malformed reply"},
        {"request kind as reply",
         [](int s) {
             send_run_request(s);
             answer_first_call(s, header(1, 0));
         },
         "answered"},
        {"gone during a call",
         [](int s) {
             send_run_request(s);
             answer_first_call(s, {});
         },
         "closed the connection during"},
    };
    for (const Case &c : cases) {
        PluginOutcome o = run_plugin_against(c.host, dir_);
        EXPECT_EQ(o.status, 1) << c.what << "\n" << o.stderr_text;
        EXPECT_NE(o.stderr_text.find(c.message), std::string::npos) << c.what << "\n"
                                                                    << o.stderr_text;
    }
}

// A host that hangs up between runs, or before the first (a process it started and let go), has
// no more work: that is the plug-in's normal end, after as many runs as it was sent, each
// answered.
TEST_F(Reliability, APluginEndsQuietlyWhenTheHostHangsUpBetweenRuns) {
    for (int runs : {0, 1, 3}) {
        int answered = 0;
        PluginOutcome o = run_plugin_against(
            [runs, &answered](int s) {
                for (int i = 0; i < runs; i++) {
                    wire::Writer w;
                    w.str("plug_in_vesk").u32(0).u32(0); // no parameters: answered at once
                    std::string error;
                    ASSERT_TRUE(wire::send_frame(s, wire::Kind::RunRequest, w, error)) << error;
                    wire::Frame reply;
                    ASSERT_EQ(wire::recv_frame(s, reply, 5000, error), wire::RecvStatus::Ok)
                        << error;
                    EXPECT_EQ(reply.kind, uint32_t(wire::Kind::RunReturn));
                    answered++;
                }
            },
            dir_);
        EXPECT_EQ(answered, runs);
        EXPECT_EQ(o.status, 0) << runs << " runs\n" << o.stderr_text;
        EXPECT_EQ(o.stderr_text, "") << runs << " runs";
    }
}

} // namespace
