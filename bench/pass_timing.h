// What the timing plug-in reports after each pass: the phases of scan_image as the plug-in
// itself sees them, stored in the host's data under PASS_TIMING_KEY.
#ifndef VESK_BENCH_PASS_TIMING_H
#define VESK_BENCH_PASS_TIMING_H

#include <cstdint>

namespace vesk::bench {

constexpr const char *PASS_TIMING_KEY = "vesk-bench-pass-timing";

struct PassTiming {
    int64_t read_ns;    // gimp_pixel_rgn_get_rect: the drawable into the plug-in
    int64_t prepare_ns; // from there to the end of gimp_progress_init: tables and buffers
    int64_t loop_ns;    // the pixel loop: test, corrections and writes, progress included
    int64_t write_ns;   // gimp_pixel_rgn_set_rect: the result back to the host
    int64_t peak_kb;    // the plug-in's peak resident memory at the end of the pass
};

} // namespace vesk::bench

#endif
