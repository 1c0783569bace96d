// The plug-in, unchanged, with a stopwatch around the host calls that bound the phases of the
// pass. The linker routes the pass's calls here (--wrap); each wrapper calls the real one.
// After the last call of the pass the phases go to the host as per-procedure data.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "bench/pass_timing.h"
#include "hostlib/host.h"

using vesk::bench::PassTiming;

extern "C" {
void __real_gimp_pixel_rgn_get_rect(GPixelRgn *, unsigned char *, int, int, int, int);
void __real_gimp_pixel_rgn_set_rect(GPixelRgn *, const unsigned char *, int, int, int, int);
void __real_gimp_progress_init(const char *);
void __real_gimp_displays_flush(void);
}

namespace {

int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Resident-memory high-water mark of this process, from the kernel's own accounting.
int64_t peak_resident_kb() {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1)
            break;
    std::fclose(f);
    return kb;
}

int64_t read_start, read_end, loop_start, write_start, write_end;

} // namespace

extern "C" {

void __wrap_gimp_pixel_rgn_get_rect(GPixelRgn *rgn, unsigned char *buf, int x, int y, int w,
                                    int h) {
    read_start = now_ns();
    __real_gimp_pixel_rgn_get_rect(rgn, buf, x, y, w, h);
    read_end = now_ns();
}

void __wrap_gimp_progress_init(const char *message) {
    __real_gimp_progress_init(message);
    loop_start = now_ns();
}

void __wrap_gimp_pixel_rgn_set_rect(GPixelRgn *rgn, const unsigned char *buf, int x, int y, int w,
                                    int h) {
    write_start = now_ns();
    __real_gimp_pixel_rgn_set_rect(rgn, buf, x, y, w, h);
    write_end = now_ns();
}

void __wrap_gimp_displays_flush(void) {
    __real_gimp_displays_flush();
    PassTiming t;
    t.read_ns = read_end - read_start;
    t.prepare_ns = loop_start - read_end;
    t.loop_ns = write_start - loop_start;
    t.write_ns = write_end - write_start;
    t.peak_kb = peak_resident_kb();
    gimp_set_data(vesk::bench::PASS_TIMING_KEY, &t, sizeof t);
}

} // extern "C"
