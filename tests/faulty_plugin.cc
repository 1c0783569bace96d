// A plug-in that registers plug_in_vesk like the real one, then misbehaves in the way that
// VESK_FAULT names, for the host's reliability tests:
//   crash      dies of SIGSEGV after reading the drawable
//   exit       exits with status 3 before doing anything
//   garbage    sends a frame of a kind that does not exist
//   oversized  announces a frame far larger than any the host accepts
//   hang       stops answering
//   badreturn  returns a malformed return table
//   store      stores a record under a key of its own and succeeds, touching nothing else but
//              the empty layer a pass that finds nothing would add when asked for one
//   refuse     asks the host to fill a drawable that does not exist, then reports success
//   hoard      asks the host for a 16384 x 16384 layer, then reports success
//   fds        says on stderr which descriptors it holds and succeeds, touching nothing but
//              the empty layer, as store does
//   cramped-read   limits its own address space to what it holds, so that no pixels can be
//   cramped-write  mapped, then reads the whole drawable (or writes it) and reports success
// With VESK_FAULT_WIDTH=N the fault strikes only runs on a drawable N pixels wide, and with
// VESK_FAULT_RED=N only drawables whose first pixel's red is N, as one frame of a clip; the
// others succeed with the empty layer that a pass which finds nothing adds when asked for one,
// so that the host's counts of them (what a run leaves unsafe too) come to nothing.
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "hostlib/host.h"
#include "tests/plugin_params.h"

namespace {

// gimp_main hands the plug-in its end of the connection here.
constexpr int HOST_FD = 3;

GParam status[1];

void query() {
    gimp_install_procedure("plug_in_vesk", "faulty", "faulty", "tests", "tests", "2026",
                           "<Image>/Filters/Colors/Faulty", "RGB", PROC_PLUG_IN, N_VESK_PARAMS, 0,
                           vesk_params, nullptr);
}

void raw(const void *bytes, size_t n) {
    if (::write(HOST_FD, bytes, n) != ssize_t(n))
        std::_Exit(4);
}

// One line, "descriptors:" and then each descriptor as number=what it is, with "+exec" when it
// would outlive an exec.
void report_descriptors() {
    std::string line = "descriptors:";
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        std::_Exit(5);
    while (dirent *e = ::readdir(dir)) {
        int fd = std::atoi(e->d_name);
        if (e->d_name[0] == '.' || fd == ::dirfd(dir))
            continue;
        char target[PATH_MAX] = "?";
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        target[n > 0 ? n : 1] = '\0';
        int flags = ::fcntl(fd, F_GETFD);
        line += std::string(" ") + e->d_name + "=" + target +
                (flags >= 0 && !(flags & FD_CLOEXEC) ? "+exec" : "");
    }
    ::closedir(dir);
    std::fprintf(stderr, "%s\n", line.c_str());
}

// From here on no new memory can be mapped. What is freed first stays in the heap, for the
// small allocations of the calls that follow.
void cramp() {
    std::vector<void *> blocks;
    for (int i = 0; i < 64; i++)
        blocks.push_back(std::malloc(1024));
    for (void *b : blocks)
        std::free(b);
    FILE *statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1)
        std::_Exit(6);
    std::fclose(statm);
    rlimit limit;
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE));
    if (::setrlimit(RLIMIT_AS, &limit) != 0)
        std::_Exit(7);
}

void add_empty_layer(int nparams, const GParam *p) {
    if (nparams == 6 && p[5].data.d_int32 != 0) {
        GDrawable *d = gimp_drawable_get(p[2].data.d_drawable);
        int32_t layer = gimp_layer_new(p[1].data.d_image, "empty", d->width, d->height, RGBA_IMAGE,
                                       100, NORMAL_MODE);
        gimp_drawable_fill(layer, TRANS_IMAGE_FILL);
        gimp_image_add_layer(p[1].data.d_image, layer, 0);
    }
}

// The first pixel's red.
unsigned first_red(GDrawable *d) {
    GPixelRgn rgn;
    gimp_pixel_rgn_init(&rgn, d, 0, 0, 1, 1, 0, 0);
    unsigned char pixel[4] = {};
    gimp_pixel_rgn_get_rect(&rgn, pixel, 0, 0, 1, 1);
    return pixel[0];
}

// The fault for this run: "spared" when it strikes only other drawables.
std::string fault_for(int nparams, const GParam *p) {
    std::string fault = std::getenv("VESK_FAULT") ? std::getenv("VESK_FAULT") : "";
    const char *width = std::getenv("VESK_FAULT_WIDTH");
    const char *red = std::getenv("VESK_FAULT_RED");
    if (width == nullptr && red == nullptr)
        return fault;
    GDrawable *d = gimp_drawable_get(nparams > 2 ? p[2].data.d_drawable : 0);
    if (red != nullptr)
        return first_red(d) == std::strtoul(red, nullptr, 10) ? fault : "spared";
    return d->width == std::strtoul(width, nullptr, 10) ? fault : "spared";
}

void run(char *, int nparams, GParam *p, int *nreturn, GParam **returns) {
    const std::string fault = fault_for(nparams, p);
    *nreturn = 1;
    *returns = status;
    status[0].type = PARAM_STATUS;
    status[0].data.d_status = STATUS_SUCCESS;
    if (fault == "crash") {
        GDrawable *d = gimp_drawable_get(nparams > 2 ? p[2].data.d_drawable : 0);
        GPixelRgn rgn;
        gimp_pixel_rgn_init(&rgn, d, 0, 0, int(d->width), int(d->height), 0, 0);
        gimp_progress_init("crashing");
        std::signal(SIGSEGV, SIG_DFL); // a sanitizer's handler would turn the crash into an exit
        std::raise(SIGSEGV);
    } else if (fault == "exit") {
        std::_Exit(3);
    } else if (fault == "garbage") {
        const unsigned char frame[12] = {0xe7, 3, 0, 0, 4, 0, 0, 0, 'j', 'u', 'n', 'k'};
        raw(frame, sizeof frame);
        ::pause();
    } else if (fault == "oversized") {
        const unsigned char head[8] = {102, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f}; // 2 GiB
        raw(head, sizeof head);
        ::pause();
    } else if (fault == "hang") {
        for (;;)
            ::pause();
    } else if (fault == "badreturn") {
        // A frame of the right kind whose count runs past its end.
        const unsigned char frame[12] = {101, 0, 0, 0, 4, 0, 0, 0, 9, 0, 0, 0};
        raw(frame, sizeof frame);
        ::pause();
    } else if (fault == "cramped-read" || fault == "cramped-write") {
        GDrawable *d = gimp_drawable_get(nparams > 2 ? p[2].data.d_drawable : 0);
        GPixelRgn rgn;
        gimp_pixel_rgn_init(&rgn, d, 0, 0, int(d->width), int(d->height), 1, 0);
        std::vector<unsigned char> pixels(size_t(d->width) * d->height * d->bpp);
        cramp();
        if (fault == "cramped-read")
            gimp_pixel_rgn_get_rect(&rgn, pixels.data(), 0, 0, int(d->width), int(d->height));
        else
            gimp_pixel_rgn_set_rect(&rgn, pixels.data(), 0, 0, int(d->width), int(d->height));
    } else if (fault == "fds") {
        report_descriptors();
        add_empty_layer(nparams, p);
    } else if (fault == "store") {
        std::string key = "faulty-" + std::to_string(::getpid());
        std::string value(20, char(::getpid() & 0x7f));
        gimp_set_data(key.c_str(), value.data(), value.size());
        add_empty_layer(nparams, p);
    } else if (fault == "spared") {
        add_empty_layer(nparams, p);
    } else if (fault == "refuse") {
        gimp_drawable_fill(999999, TRANS_IMAGE_FILL);
    } else if (fault == "hoard") {
        gimp_layer_new(nparams > 1 ? p[1].data.d_image : 0, "hoard", 16384, 16384, RGBA_IMAGE, 100,
                       NORMAL_MODE);
    }
}

} // namespace

GPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, query, run};

int main(int argc, char *argv[]) {
    return gimp_main(argc, argv);
}
