/* Whether memory is there already, for the plug-in side's callers that would populate it:
 * asking costs far less than populating pages that a buffer reused from an earlier run of a
 * kept process has already. */
#ifndef VESK_HOSTLIB_PAGES_H
#define VESK_HOSTLIB_PAGES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when every page of [start, end) (whole pages of `page` bytes) is in this process's memory.
 * Of a file's pages the answer says whether the file has them, not whether they are mapped
 * here: ask only of memory of one's own. */
int vesk_pages_present(uintptr_t start, uintptr_t end, uintptr_t page);

#ifdef __cplusplus
}
#endif

#endif
