// Preloaded into `vesk` and its plug-ins by the benchmark (LD_PRELOAD): when a process ends it
// appends "program peak-kB" to the file named by VESK_BENCH_PEAK_LOG, its resident-memory
// high-water mark as the kernel counts it. Host and plug-in are measured apart, which the
// rusage of the waited-for command (the larger of the two) cannot do.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

long status_field(const char *name) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long value = -1;
    size_t n = std::strlen(name);
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, name, n) == 0 && line[n] == ':') {
            value = std::strtol(line + n + 1, nullptr, 10);
            break;
        }
    std::fclose(f);
    return value;
}

__attribute__((destructor)) void report_peak() {
    const char *log = std::getenv("VESK_BENCH_PEAK_LOG");
    if (log == nullptr || *log == '\0')
        return;
    char program[64] = "?";
    if (FILE *f = std::fopen("/proc/self/comm", "r")) {
        if (std::fgets(program, sizeof program, f) != nullptr)
            program[std::strcspn(program, "\n")] = '\0';
        std::fclose(f);
    }
    char line[128];
    int len = std::snprintf(line, sizeof line, "%s %ld\n", program, status_field("VmHWM"));
    int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // One write per line with O_APPEND: lines of processes that end together do not mix.
    bool written = ::write(fd, line, size_t(len)) == len;
    (void)written; // nothing to be done about a lost line but to miss it in the table
    ::close(fd);
}

} // namespace
