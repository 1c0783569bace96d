/*
 * Asks the kernel about a page range in batches of up to 256 and stops at the first absent page.
 */
#include "hostlib/pages.h"

#include <algorithm>
#include <cstddef>
#include <sys/mman.h>

extern "C" int vesk_pages_present(uintptr_t start, uintptr_t end, uintptr_t page) {
    unsigned char present[256];
    for (uintptr_t at = start; at < end;) {
        const size_t pages = std::min<size_t>((end - at) / page, sizeof present);
        // A failed query counts as absent.
        if (::mincore(reinterpret_cast<void *>(at), pages * page, present) != 0)
            return 0;
        for (size_t i = 0; i < pages; i++)
            if ((present[i] & 1) == 0)
                return 0;
        at += pages * page;
    }
    return 1;
}
