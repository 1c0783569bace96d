#include "host/steps/config.h"

namespace vesk::host {

bool passes(uint64_t unsafe, uint64_t pixels, double tolerance) {
    // Wide enough that neither product rounds for any image the host takes.
    return (long double)unsafe * 100 <= (long double)tolerance * pixels;
}

} // namespace vesk::host
