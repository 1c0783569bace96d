// gimp_main: the protocol arguments, then the query entry of PLUG_IN_INFO or its run entry once
// per run request, until the host hangs up.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "hostlib/client_state.h"
#include "hostlib/host.h"
#include "hostlib/protocol.h"
#include "hostlib/wire.h"

using namespace vesk::wire;
using vesk::client::fail;
using vesk::client::host_sock;
using vesk::client::program;

namespace {

// True while the query or the run entry works for the host: a connection that ends then means
// that the host is gone. At other times (between runs too) the main thread sees the end itself.
std::atomic<bool> serving{false};

// Once its host is gone a plug-in has no one to answer and nothing of its own to save, so it
// ends at once, whatever it is doing: a pass, a dialog's main loop, or a wait. The parent's
// death ends it through a signal; a host that hangs up (or dies before the signal was asked
// for, which closes its end) is seen by a thread that waits on the socket, since the main
// thread may be in a toolkit's loop or a pixel loop and not reading it. A call waiting on the
// host sees the end itself, and says more precisely how the host left.
void end_with_the_host(int sock) {
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(1);
    std::thread([sock] {
        pollfd p{sock, 0, 0}; // a hang-up is reported whatever the events asked for
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        // Acts only when it sees no call at two looks apart: a main thread that has just
        // taken a bad last reply is then given the time to say so itself.
        for (int idle = 0;; ::usleep(50000)) {
            idle = serving && !vesk::client::in_call ? idle + 1 : 0;
            if (idle == 2) {
                std::fprintf(stderr, "%s: the host is gone\n", program.c_str());
                ::_exit(1);
            }
        }
    }).detach();
}

bool parse_fd(const char *text, int &fd) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 1 << 20)
        return false;
    fd = static_cast<int>(v);
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// One run request, served: the run entry called and its return values sent. false when the
// host closed the connection instead, between runs or before the first: a host that started
// more processes than it had work for lets them go so.
bool serve_run() {
    Frame request;
    std::string error;
    RecvStatus s = recv_frame(host_sock, request, -1, error);
    if (s == RecvStatus::Closed)
        return false;
    if (s != RecvStatus::Ok)
        fail("cannot read the run request: " + error);
    if (request.kind != uint32_t(Kind::RunRequest))
        fail(std::string("expected a run request, got a ") + kind_name(request.kind) + " frame");

    Reader r(request.payload);
    std::string name = r.str();
    std::vector<std::string> strings;
    std::vector<GParam> params;
    if (!vesk::protocol::read_params(r, params, strings))
        fail("malformed run request" + r.in_brackets());
    vesk::client::take_released_buffers(r);
    if (!r.finish())
        fail("malformed run request" + r.in_brackets());

    vesk::client::reset_run_state();
    int nreturn = 0;
    GParam *returns = nullptr;
    serving = true;
    if (PLUG_IN_INFO.run_proc != nullptr)
        PLUG_IN_INFO.run_proc(name.data(), static_cast<int>(params.size()), params.data(), &nreturn,
                              &returns);
    serving = false;
    if (nreturn < 0 || static_cast<uint32_t>(nreturn) > vesk::limits::MAX_TABLE ||
        (nreturn > 0 && returns == nullptr))
        fail("the run entry handed back an invalid return table");

    Writer w;
    vesk::protocol::write_params(w, returns, nreturn);
    if (!send_frame(host_sock, Kind::RunReturn, w, error))
        fail("cannot send the return values: " + error);
    return true;
}

} // namespace

extern "C" int gimp_main(int argc, char *argv[]) {
    if (argc > 0 && argv[0] != nullptr) {
        const char *slash = std::strrchr(argv[0], '/');
        program = slash ? slash + 1 : argv[0];
    }
    int fd = -1;
    bool query = argc == 3 && std::strcmp(argv[1], "-query") == 0;
    bool run = argc == 3 && std::strcmp(argv[1], "-run") == 0;
    if ((!query && !run) || !parse_fd(argv[2], fd)) {
        std::fprintf(stderr, "%s is a plug-in: it is started by the vesk command, not by hand\n",
                     program.c_str());
        return 1;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    host_sock = fd;
    end_with_the_host(fd);
    if (PLUG_IN_INFO.init_proc != nullptr)
        PLUG_IN_INFO.init_proc();
    if (query) {
        serving = true;
        if (PLUG_IN_INFO.query_proc != nullptr)
            PLUG_IN_INFO.query_proc();
        serving = false;
    } else {
        // A host with more work sends another run request; one that has none hangs up.
        while (serve_run()) {
        }
    }
    if (PLUG_IN_INFO.quit_proc != nullptr)
        PLUG_IN_INFO.quit_proc();
    ::shutdown(host_sock, SHUT_RDWR);
    return 0;
}
