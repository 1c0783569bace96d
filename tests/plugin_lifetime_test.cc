// What a plug-in process gets from its host and how it ends with it: it holds no descriptor of
// the host's but its end of the connection, and it does not outlive a host that is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/sockios.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host/core/host_core.h"
#include "host/plugins/plugin_process.h"
#include "hostlib/host.h"
#include "hostlib/wire.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace vesk;
using wire::Kind;
using wire::Writer;

const std::string kVesk = VESK_TEST_COMMAND;
const std::string kPlugin = VESK_TEST_PLUGIN;
const std::string kFaulty = std::string(VESK_TEST_FAULTY_DIR) + "/faulty-plugin";
const std::string kSample = VESK_TEST_SAMPLE;

class PluginLifetime : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("vesk-lifetime-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "home");
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

std::string slurp(const fs::path &p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- Descriptors ---------------------------------------------------------------------------

// The descriptor numbers of a "descriptors:" line of the faulty plug-in, or "none".
std::string descriptor_numbers(const std::string &stderr_text) {
    size_t at = stderr_text.find("descriptors:");
    if (at == std::string::npos)
        return "none";
    std::istringstream line(stderr_text.substr(at + 12, stderr_text.find('\n', at) - at - 12));
    std::string numbers, item;
    while (line >> item) {
        if (!numbers.empty())
            numbers += ' ';
        numbers += item.substr(0, item.find('='));
    }
    return numbers;
}

// The vesk command, started with nothing open but stdin, stdout and stderr, and the extra
// descriptors given (left open across exec, as a careless parent would).
TEST_F(PluginLifetime, HoldsNoDescriptorOfTheHostButItsConnection) {
    struct Case {
        const char *what;
        std::vector<int> inherited;
    };
    const Case cases[] = {
        {"a command started clean", {}},
        {"a command whose parent left descriptors open", {4, 9}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string err_path = (dir_ / "stderr").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        for (int fd : c.inherited)
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDONLY, 0);
        std::vector<std::string> env_text = {"VESK_HOME=" + (dir_ / "home").string(),
                                             "VESK_PLUGIN_PATH=" +
                                                 std::string(VESK_TEST_FAULTY_DIR),
                                             "VESK_FAULT=fds", "PATH=/usr/bin:/bin"};
        std::vector<char *> env;
        for (std::string &e : env_text)
            env.push_back(e.data());
        env.push_back(nullptr);
        const std::string out = (dir_ / "out.png").string();
        std::vector<std::string> args_text = {kVesk, "run", kSample, "-o", out, "-q"};
        std::vector<char *> args;
        for (std::string &a : args_text)
            args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid;
        ASSERT_EQ(::posix_spawn(&pid, kVesk.c_str(), &actions, nullptr, args.data(), env.data()),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        const std::string err = slurp(err_path);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
        EXPECT_EQ(descriptor_numbers(err), "0 1 2 3") << err;
        EXPECT_NE(err.find(" 3=socket:"), std::string::npos) << err;
    }
}

// The host core in this process, which holds a descriptor open across exec as any program
// using it might: the plug-in still gets only stdio and its connection.
TEST_F(PluginLifetime, AHostLibraryUserPassesOnlyTheConnection) {
    UniqueFd careless(::open("/dev/null", O_RDONLY)); // no close-on-exec
    ASSERT_TRUE(careless.valid());
    UniqueFd saved_stderr(::dup(2));
    const std::string err_path = (dir_ / "stderr").string();
    UniqueFd err_file(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_EQ(::dup2(err_file.get(), 2), 2);
    ::setenv("VESK_FAULT", "fds", 1);
    host::HostCore core;
    host::RunResult result = host::run_plugin(core, kFaulty, "plug_in_vesk", {}, {});
    ::unsetenv("VESK_FAULT");
    ::dup2(saved_stderr.get(), 2);
    EXPECT_TRUE(result.ok) << result.error;
    const std::string err = slurp(err_path);
    EXPECT_EQ(descriptor_numbers(err), "0 1 2 3") << careless.get() << ": " << err;
}

// A host whose own code throws while it serves a call (here its progress display): the
// plug-in is still ended and reaped.
TEST_F(PluginLifetime, APluginIsReapedWhenTheHostThrows) {
    struct ThrowingProgress : host::ProgressSink {
        void init(const std::string &) override { throw std::runtime_error("no display"); }
        void update(double) override {}
    } progress;
    host::HostCore core;
    std::string error;
    const host::OneLayerImage made = core.create_one_layer_image("Background", 4, 4, 0, error);
    ASSERT_GE(made.layer, 0) << error;
    core.set_progress(&progress);
    ::setenv("VESK_FAULT", "crash", 1); // reads the drawable, then shows progress
    std::vector<protocol::Value> params(3);
    params[1].i = made.image;
    params[2].i = made.layer;
    EXPECT_THROW(host::run_plugin(core, kFaulty, "plug_in_vesk", params, {}), std::runtime_error);
    ::unsetenv("VESK_FAULT");
    // No child is left, running or unreaped.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// ---- The host's end ------------------------------------------------------------------------

// How a host-like parent lets the plug-in down once it has started the run.
enum class Ending {
    Dies,            // the parent is killed
    DiesEndHeldOpen, // killed, while another process keeps its end of the socket open
    HangsUp,         // the parent closes its end and lives on
};

// Whether pid has ended (gone, or a zombie waiting for whoever inherited it).
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return true;
    size_t paren = text.rfind(')');
    return paren == std::string::npos || text.compare(paren + 1, 3, " Z ") == 0 ||
           text.compare(paren + 1, 3, " X ") == 0;
}

// Replies to every call as a host with one small RGB drawable and nothing stored would.
Writer answer_to(uint32_t kind) {
    switch (Kind(kind)) {
    case Kind::GetDataSize: return Writer().u32(0);
    case Kind::Gtkrc: return Writer().str("");
    case Kind::Gamma: return Writer().f64(1.0);
    case Kind::InstallCmap: return Writer().i32(0);
    case Kind::ColorCube: return Writer().u8(6).u8(6).u8(4).u8(24);
    case Kind::DrawableGet: return Writer().u32(4).u32(4).u32(3);
    default: return Writer();
    }
}

// In a child of this process that plays the host: starts plugin with the run request (run
// mode run_mode) and answers its calls; once it has answered the call of kind `ready` (any
// call when `ready` is 0) and no other call has come for a second, it tells this process the
// plug-in's pid through `report` and then lets the plug-in down as `ending` says. Never
// returns.
[[noreturn]] void play_host(const std::string &plugin, const char *fault, int32_t run_mode,
                            uint32_t ready, Ending ending, int host_end, int plugin_end,
                            int report) {
    if (fault != nullptr)
        ::setenv("VESK_FAULT", fault, 1);
    int theirs = ::fcntl(plugin_end, F_DUPFD_CLOEXEC, 10);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, theirs, 3);
    char run[] = "-run", three[] = "3";
    char *argv[] = {const_cast<char *>(plugin.c_str()), run, three, nullptr};
    pid_t pid;
    if (::posix_spawn(&pid, plugin.c_str(), &actions, nullptr, argv, environ) != 0)
        ::_exit(2);
    ::close(theirs);
    ::close(plugin_end);
    auto give_up = [pid](int status) {
        ::kill(pid, SIGKILL);
        ::_exit(status);
    };

    std::string error;
    Writer request;
    request.str("plug_in_vesk").u32(6);
    for (int32_t v : {run_mode, 1, 2, 0, 0, 1})
        request.i32(PARAM_INT32).i32(v);
    request.u32(0); // no buffers let go
    if (!wire::send_frame(host_end, Kind::RunRequest, request, error))
        give_up(3);
    // Once the plug-in has read the request it is past its own set-up, which is what a host
    // that dies later lets down.
    for (int unread = 1, i = 0; unread > 0; i++) {
        if (::ioctl(host_end, SIOCOUTQ, &unread) != 0 || i == 10000)
            give_up(4);
        if (unread > 0)
            ::usleep(1000);
    }
    // Served until the plug-in has made the call it is ready after, and then gone quiet.
    for (bool seen = ready == 0;;) {
        wire::Frame call;
        wire::RecvStatus s = wire::recv_frame(host_end, call, seen ? 1000 : 10000, error);
        if (s == wire::RecvStatus::TimedOut && seen)
            break;
        if (s != wire::RecvStatus::Ok)
            give_up(5);
        if (!wire::send_frame(host_end, Kind::Reply, answer_to(call.kind), error))
            give_up(6);
        seen = seen || call.kind == ready;
    }
    if (::write(report, &pid, sizeof pid) != ssize_t(sizeof pid))
        give_up(7);
    if (ending == Ending::HangsUp)
        ::close(host_end);
    for (;;)
        ::pause();
}

struct LifetimeCase {
    const char *what;
    std::string plugin;
    const char *fault;
    int32_t run_mode;
    uint32_t ready;
    Ending ending;
};

// Plays the case's host in a child, lets the plug-in down, and says whether the plug-in ended
// within a few seconds.
void expect_plugin_ends(const LifetimeCase &c) {
    SCOPED_TRACE(c.what);
    int sock[2], report[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sock), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0)
        play_host(c.plugin, c.fault, c.run_mode, c.ready, c.ending, sock[0], sock[1], report[1]);
    ::close(sock[1]);
    ::close(report[1]);
    if (c.ending != Ending::DiesEndHeldOpen)
        ::close(sock[0]);
    pid_t plugin = -1;
    ssize_t got = ::read(report[0], &plugin, sizeof plugin);
    ::close(report[0]);
    if (c.ending != Ending::HangsUp) {
        ::kill(host, SIGKILL);
        ::waitpid(host, nullptr, 0);
    }
    ASSERT_EQ(got, ssize_t(sizeof plugin)) << "the host-like parent could not start the plug-in";

    // A bound that keeps a failing test from hanging, not a measure of speed.
    bool gone = false;
    for (int i = 0; i < 500 && !(gone = ended(plugin)); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone) << "the plug-in outlived its host";
    if (!gone)
        ::kill(plugin, SIGKILL);
    if (c.ending == Ending::HangsUp) {
        ::kill(host, SIGKILL);
        ::waitpid(host, nullptr, 0);
    }
    if (c.ending == Ending::DiesEndHeldOpen)
        ::close(sock[0]);
}

TEST_F(PluginLifetime, APluginDoesNotOutliveItsHost) {
    const uint32_t gtkrc = uint32_t(Kind::Gtkrc);
    std::vector<LifetimeCase> cases = {
        {"working, its host killed", kFaulty, "hang", RUN_NONINTERACTIVE, 0, Ending::Dies},
        {"working, its host killed, the host's end held elsewhere", kFaulty, "hang",
         RUN_NONINTERACTIVE, 0, Ending::DiesEndHeldOpen},
        {"working, its host hung up", kFaulty, "hang", RUN_NONINTERACTIVE, 0, Ending::HangsUp},
    };
    // The settings dialog follows the resource-file call; it needs a display.
    if (std::getenv("DISPLAY") != nullptr) {
        cases.push_back({"in its dialog, its host killed", kPlugin, nullptr, RUN_INTERACTIVE, gtkrc,
                         Ending::Dies});
        cases.push_back({"in its dialog, its host hung up", kPlugin, nullptr, RUN_INTERACTIVE,
                         gtkrc, Ending::HangsUp});
    }
    for (const LifetimeCase &c : cases)
        expect_plugin_ends(c);
}

} // namespace
