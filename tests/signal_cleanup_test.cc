// A command stopped by SIGINT, SIGTERM or SIGHUP leaves no temporary file and no plug-in
// behind, and dies of the signal, so that a shell sees status 128 + its number.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/base/file_util.h"
#include "host/base/signal_cleanup.h"
#include "host/image/image_files.h"
#include "tests/command_fixture.h"
#include "tests/process_probe.h"
#include "tests/temp_dir.h"

// Starts real processes, stops each with SIGINT, SIGTERM or SIGHUP in turn, and looks at what is
// left. Both tests keep one order: start the process, wait until it reports that its work is under
// way (through a pipe in the first, a file of process ids in the second), send the signal, reap
// the process, then look at files and descendants. Looking earlier would race with the cleanup.
// The helpers start a program with known signal settings and turn its end into a shell's status.
extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The status a shell would show for a wait status.
int shell_status(int status) {
    // WTERMSIG holds only for a process ended by a signal, so that is asked first: SIGINT (2)
    // gives 130, SIGTERM (15) gives 143, and a plain exit with 99 gives 99.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Started with the signals at their defaults and unblocked, whatever the test runner or the
// caller does with them; in a process group of its own when asked.
pid_t spawn(const std::vector<std::string> &args, const std::vector<std::string> &env,
            bool own_group = false) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigemptyset(&all);
    sigemptyset(&none);
    for (int sig : SIGNALS)
        sigaddset(&all, sig);
    // An ignored signal stays ignored across exec, so without this a runner that ignores SIGHUP
    // would hand that on.
    posix_spawnattr_setsigdefault(&attr, &all);
    // The mask is inherited too; a blocked signal would stay pending and the process would never
    // die of it.
    posix_spawnattr_setsigmask(&attr, &none);
    // Group 0 means a new group whose id is the child's own pid. It takes effect only with
    // POSIX_SPAWN_SETPGROUP below; otherwise the child stays in the caller's group.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                        (own_group ? POSIX_SPAWN_SETPGROUP : 0));
    // Both arrays hold pointers into the caller's strings and into environ, and each must end with
    // a null pointer.
    std::vector<char *> argv, envp;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // The given variables go before the inherited ones, so a lookup that stops at the first match
    // finds them.
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    for (char **e = environ; *e != nullptr; e++)
        envp.push_back(*e);
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so args[0] must be a path to the program.
    EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), envp.data()), 0);
    posix_spawnattr_destroy(&attr);
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    // Tried again when a signal interrupts the wait, since status is not filled in then.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// In a process of its own: a file half written and a process group started, then the signal.
TEST(SignalCleanup, TemporaryFilesAndProcessGroupsGoAndTheSignalEndsTheProcess) {
    for (int sig : SIGNALS) {
        TempDir dir;
        // The worker writes the sleeper's pid here once its file has data, and the read below
        // blocks until then, so the signal cannot come too early.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t worker = ::fork();
        ASSERT_GE(worker, 0);
        if (worker == 0) {
            ::close(ready[0]);
            // Called in the child only, so the test runner keeps its own signal handling.
            vesk::host::install_signal_cleanup();
            // In a group of its own, its pid is also its group id, which is what the next call is
            // given.
            pid_t sleeper = spawn({"/bin/sleep", "1000"}, {}, true);
            vesk::host::track_process_group(sleeper);
            std::string error;
            vesk::host::write_file_atomic(
                dir / "out.bin",
                [&](FILE *f, std::string &) {
                    // One MiB, flushed, so that the temporary really has content when the signal
                    // comes.
                    std::vector<char> bytes(1 << 20, 'x');
                    std::fwrite(bytes.data(), 1, bytes.size(), f);
                    std::fflush(f);
                    std::string line = std::to_string(sleeper) + "\n";
                    (void)!::write(ready[1], line.data(), line.size());
                    // Never returning keeps the write unfinished. Only the signal ends the worker;
                    // reaching _exit would show as 99.
                    for (;;)
                        ::pause();
                    return true;
                },
                error);
            ::_exit(99);
        }
        ::close(ready[1]);
        // Zero-filled and read one byte short, so that atoi gets a terminated string.
        char buf[32] = {};
        ASSERT_GT(::read(ready[0], buf, sizeof buf - 1), 0);
        ::close(ready[0]);
        pid_t sleeper = std::atoi(buf);
        // Taken before the signal: an empty directory afterwards proves something only if a file
        // was there.
        std::vector<std::string> during = dir.names();
        ASSERT_EQ(during.size(), 1u); // the temporary
        ASSERT_EQ(::kill(worker, sig), 0);
        EXPECT_EQ(shell_status(wait_for(worker)), 128 + sig) << strsignal(sig);
        EXPECT_TRUE(dir.names().empty()) << strsignal(sig) << ": " << during[0] << " left";
        // The sleeper is the worker's child, not this process's, so waitpid cannot be used on it.
        EXPECT_TRUE(process_ends(sleeper)) << strsignal(sig);
    }
}

class Interrupted : public CommandTest {};

TEST_F(Interrupted, TheCommandTakesItsPluginWithIt) {
    std::string error;
    ASSERT_TRUE(write_pixel_png(path("in.png"), error)) << error;
    for (int sig : SIGNALS) {
        // Otherwise the pids of the previous signal's round could be read as those of this one.
        fs::remove(path("pids"));
        pid_t command =
            spawn({VESK_TEST_COMMAND, "run", path("in.png").string(), "-o",
                   path("out.png").string(), "-q"},
                  {"VESK_HOME=" + path("home").string(),
                   "VESK_PLUGIN_PATH=" + fs::path(VESK_TEST_PROBE_PLUGIN).parent_path().string(),
                   "VESK_PROBE_HANG=run", "VESK_PROBE_PIDS=" + path("pids").string()});
        std::vector<pid_t> pids = read_pids(path("pids"));
        // Two processes must have reported themselves before the signal goes to the command alone.
        ASSERT_EQ(pids.size(), 2u) << strsignal(sig);
        ASSERT_EQ(::kill(command, sig), 0);
        EXPECT_EQ(shell_status(wait_for(command)), 128 + sig) << strsignal(sig);
        for (pid_t pid : pids)
            EXPECT_TRUE(process_ends(pid)) << strsignal(sig) << ": process " << pid;
        EXPECT_FALSE(fs::exists(path("out.png")));
    }
}

} // namespace
