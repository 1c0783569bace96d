// A plug-in that registers plug_in_vesk and reports what the host does with it, for the tests
// of plug-in processes:
//   VESK_PROBE_LOG=FILE    each query appends a line to FILE
//   VESK_PROBE_HANG=query  the query, or with "run" the run, starts a child of its own, writes
//                          "PLUGIN CHILD" (the two process ids) to $VESK_PROBE_PIDS and waits
//                          for ever; so does the child
//   VESK_PROBE_STORE=N     the run stores N bytes under "probe" and succeeds
//   VESK_PROBE_RUNS=FILE   each run appends "PID N REFUSED GOT" to FILE: its process, how many
//                          runs that process has begun, its count of refused calls as the run
//                          begins, and how many bytes gimp_get_data gave it of the record
//                          "probe" (at most 64); then it makes one call that the host refuses
//   VESK_PROBE_CHILDREN=FILE  each run starts a child of its own that waits for ever and
//                          appends "PLUGIN CHILD" to FILE
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "hostlib/host.h"
#include "tests/plugin_params.h"

namespace {

GParam status[1];

std::string env(const char *name) {
    const char *v = std::getenv(name);
    return v ? v : "";
}

// Written whole, then renamed, so that the test never reads half of it.
void write_pids(pid_t child) {
    std::string path = env("VESK_PROBE_PIDS");
    std::string partial = path + ".partial";
    if (FILE *f = std::fopen(partial.c_str(), "w")) {
        std::fprintf(f, "%d %d\n", int(::getpid()), int(child));
        std::fclose(f);
        std::rename(partial.c_str(), path.c_str());
    }
}

void hang_if(const char *stage) {
    if (env("VESK_PROBE_HANG") != stage)
        return;
    pid_t child = ::fork();
    if (child == 0)
        for (;;)
            ::pause();
    write_pids(child);
    for (;;)
        ::pause();
}

void query() {
    if (std::string log = env("VESK_PROBE_LOG"); !log.empty())
        if (FILE *f = std::fopen(log.c_str(), "a")) {
            std::fprintf(f, "query %d\n", int(::getpid()));
            std::fclose(f);
        }
    hang_if("query");
    gimp_install_procedure("plug_in_vesk", "probe", "probe", "tests", "tests", "2026",
                           "<Image>/Filters/Colors/Probe", "RGB", PROC_PLUG_IN, N_VESK_PARAMS, 0,
                           vesk_params, nullptr);
}

void append(const std::string &path, const std::string &line) {
    if (FILE *f = std::fopen(path.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

void run(char *, int, GParam *, int *nreturn, GParam **returns) {
    static int runs = 0;
    runs++;
    *nreturn = 1;
    *returns = status;
    status[0].type = PARAM_STATUS;
    status[0].data.d_status = STATUS_SUCCESS;
    if (std::string log = env("VESK_PROBE_RUNS"); !log.empty()) {
        const unsigned refused = gimp_refused_calls();
        char got[64] = {};
        gimp_get_data("probe", got); // without asking its size first
        size_t n = 0;
        while (n < sizeof got && got[n] != 0)
            n++;
        append(log, std::to_string(::getpid()) + " " + std::to_string(runs) + " " +
                        std::to_string(refused) + " " + std::to_string(n));
        gimp_drawable_fill(-1, TRANS_IMAGE_FILL);
    }
    if (std::string log = env("VESK_PROBE_CHILDREN"); !log.empty()) {
        pid_t child = ::fork();
        if (child == 0)
            for (;;)
                ::pause();
        append(log, std::to_string(::getpid()) + " " + std::to_string(child));
    }
    hang_if("run");
    if (std::string n = env("VESK_PROBE_STORE"); !n.empty()) {
        std::vector<char> value(std::strtoul(n.c_str(), nullptr, 10), 'p');
        gimp_set_data("probe", value.data(), value.size());
    }
}

} // namespace

GPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, query, run};

int main(int argc, char *argv[]) {
    return gimp_main(argc, argv);
}
