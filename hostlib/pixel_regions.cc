// The pixel-region calls of the plug-in side: rectangles to and from the host's drawables
// through memory files (shared memory), never through the socket.
//
// Both directions keep memory files from call to call and run to run, for a plug-in process
// that serves many runs: the files that rectangles were written into, which the host gives back
// and which are written again in place, and the host's files that rectangles were read from,
// which stay mapped. What a region's caller passes in (its buffer) stays the caller's; a
// rectangle that cannot be moved counts as a failed call, told to the host, and leaves the
// buffer as it was.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "hostlib/client_state.h"
#include "hostlib/host.h"
#include "hostlib/limits.h"
#include "hostlib/pages.h"
#include "hostlib/shared_buffer.h"
#include "hostlib/wire.h"

using vesk::SharedBuffer;
using vesk::UniqueFd;
using vesk::client::accepted;
using vesk::client::call;
using vesk::client::checked;
using vesk::client::connected;
using vesk::client::fail;
using vesk::client::failed_here;
using namespace vesk::wire;

namespace {

// The memory files that rectangles were written into, kept from call to call and run to run:
// each has a number by which the host names it, and once the host has let one go (its run
// requests say so), the next rectangle of that size is copied into it, into pages that are
// already there on both sides, rather than into a new file that both must fault in and free.
// A few are kept, oldest first; a new one beyond them ends the oldest that the host has let
// go, else the oldest it holds (which it may never give back), and the host is told which.
// Rectangles that the host's library would map rather than copy when read back are not kept,
// as the host does not give those back.
struct KeptBuffer {
    uint32_t id;
    SharedBuffer pixels;
    bool with_host; // sent and not yet let go
};
constexpr size_t KEPT_BUFFERS = 6;
std::vector<KeptBuffer> kept_buffers;
uint32_t last_buffer_id = 0;

// The host's memory files that rectangles were read from, still mapped: a host that reuses its
// buffers sends the same files again, run after run, and mapping one afresh (and walking its
// pages in) costs more than reading it. A file is known by its identity, which cannot pass to
// another while the mapping holds it open. The mapping is shared, so it shows what the file
// holds now; it is read only during a read of that file, when the host has just lent it and so
// writes it no more until it is let go. A few are kept, the most recently read last, as many
// as a host has frames on their way to one process: one that the host has let go of costs
// memory until newer files push it out, hence the bound on their bytes too.
struct MappedFile {
    dev_t dev;
    ino_t ino;
    SharedBuffer pixels;
};
constexpr size_t MAPPED_FILES = 6;
constexpr size_t MAPPED_FILE_BYTES = size_t(48) << 20;
std::vector<MappedFile> mapped_files;

} // namespace

void vesk::client::forget_kept_buffers() {
    kept_buffers.clear();
    last_buffer_id = 0;
    mapped_files.clear();
}

void vesk::client::take_released_buffers(Reader &r) {
    const uint32_t n = r.u32();
    if (!r.limit(n, uint32_t(KEPT_BUFFERS), "%u buffers let go"))
        return;
    for (uint32_t i = 0; i < n && r.ok(); i++) {
        const uint32_t id = r.u32();
        auto it = std::find_if(kept_buffers.begin(), kept_buffers.end(),
                               [id](const KeptBuffer &k) { return k.id == id && k.with_host; });
        if (!r.ok())
            return;
        if (it == kept_buffers.end())
            r.refuse("the host let go of buffer " + std::to_string(id) +
                     ", which it does not hold");
        else
            it->with_host = false;
    }
}

namespace {

// The rectangle's byte count, or 0 when it is empty or does not fit.
size_t rect_bytes(const GPixelRgn *region, int width, int height) {
    if (region == nullptr || region->drawable == nullptr || width <= 0 || height <= 0)
        return 0;
    size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    size_t bpp = region->bpp;
    if (bpp == 0 || w > SIZE_MAX / h || w * h > SIZE_MAX / bpp)
        return 0;
    return w * h * bpp;
}

Writer rect_request(const GPixelRgn *region, int x, int y, int width, int height) {
    Writer w;
    w.i32(region->drawable->id).u8(region->shadow).i32(x).i32(y).i32(width).i32(height);
    return w;
}

// Touching fresh memory costs a page fault per page, which for a whole drawable costs more
// than copying it; populating the pages in one call costs a fraction of that. Only large
// rectangles are worth the call. Failure (an older kernel) is harmless: the pages then
// fault in as they are touched.
// Pages that are there already (a buffer the allocator hands back from an earlier run of a
// kept process) are not worth the call: asking whether they are costs far less. Only pages to
// be written are asked of: of a file's pages the answer says whether the file has them, not
// whether they are mapped here.
void populate(const void *p, size_t size, int advice) {
    if (size < (size_t(1) << 20))
        return;
    const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    uintptr_t start = (uintptr_t(p) + page - 1) & ~(page - 1);
    uintptr_t end = (uintptr_t(p) + size) & ~(page - 1);
    if (end > start && (advice != MADV_POPULATE_WRITE || !vesk_pages_present(start, end, page)))
        ::madvise(reinterpret_cast<void *>(start), end - start, advice);
}

// Puts the host's pixels (size bytes of fd) into buf without copying them: the whole pages of
// buf become a private mapping of the host's memory file, which the host never writes again
// once it has lent it (copy on write keeps buf the caller's own), and only the last partial
// page is copied. Done when buf starts on a page and is large enough to be worth it: it is
// then a block of its own (allocators map blocks this large apart), whose pages the caller
// owns whole. false when the caller must copy instead.
bool map_into(unsigned char *buf, const SharedBuffer &pixels, size_t size) {
    const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    if (size < vesk::limits::MAPPED_RECT_BYTES || uintptr_t(buf) % page != 0)
        return false;
    const size_t whole = size & ~size_t(page - 1);
    void *p = ::mmap(buf, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, pixels.fd(), 0);
    if (p == MAP_FAILED) {
        // A failed fixed mapping may already have unmapped the pages: put memory back for the
        // caller to copy into. Without it the caller's buffer has holes and the pass cannot
        // go on; the host hears why before the plug-in ends.
        p = ::mmap(buf, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, -1,
                   0);
        if (p == MAP_FAILED) {
            const int err = errno;
            const std::string why = std::string("cannot map shared pixels: ") + std::strerror(err);
            failed_here(Kind::GetRect, why, err);
            fail(why);
        }
        return false;
    }
    // Mapped for reading only: populating for writing would copy every page.
    ::madvise(buf, whole, MADV_POPULATE_READ);
    std::memcpy(buf + whole, pixels.data() + whole, size - whole);
    return true;
}

// The mapping of the host's memory file fd (size bytes), an earlier one when fd is a file read
// before: nullptr with error set and errno saying why when it cannot be mapped. A new mapping's
// pages are walked in, as reading them one fault at a time costs more than the copy.
const SharedBuffer *host_pixels(UniqueFd fd, size_t size, std::string &error) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        error = std::string("cannot read shared pixels: ") + std::strerror(errno);
        return nullptr;
    }
    auto known = std::find_if(mapped_files.begin(), mapped_files.end(), [&](const auto &m) {
        return m.dev == st.st_dev && m.ino == st.st_ino && m.pixels.size() == size;
    });
    if (known != mapped_files.end()) {
        std::rotate(known, known + 1, mapped_files.end());
        return &mapped_files.back().pixels;
    }
    SharedBuffer pixels = SharedBuffer::adopt(std::move(fd), size, error, true);
    if (!pixels)
        return nullptr;
    populate(pixels.data(), size, MADV_POPULATE_READ);
    size_t bytes = size;
    for (const MappedFile &m : mapped_files)
        bytes += m.pixels.size();
    while (!mapped_files.empty() &&
           (mapped_files.size() >= MAPPED_FILES || bytes > MAPPED_FILE_BYTES)) {
        bytes -= mapped_files.front().pixels.size();
        mapped_files.erase(mapped_files.begin());
    }
    mapped_files.push_back({st.st_dev, st.st_ino, std::move(pixels)});
    return &mapped_files.back().pixels;
}

// Writes the rectangle into the memory file with write calls, which fill its pages as they
// go: cheaper than faulting each one in through the mapping. False with error set and errno
// saying why when memory runs out: a memory file out of space is out of memory.
bool write_pixels(int fd, const unsigned char *buf, size_t size, std::string &error) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(fd, buf + done, size - done, off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : ENOSPC;
            error = std::string("cannot write shared pixels: ") + std::strerror(err);
            errno = err == ENOSPC ? ENOMEM : err;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

} // namespace

extern "C" {

void gimp_pixel_rgn_init(GPixelRgn *region, GDrawable *drawable, int x, int y, int width,
                         int height, int dirty, int shadow) {
    region->drawable = drawable;
    region->bpp = drawable ? drawable->bpp : 0;
    region->x = static_cast<uint32_t>(x);
    region->y = static_cast<uint32_t>(y);
    region->w = static_cast<uint32_t>(width);
    region->h = static_cast<uint32_t>(height);
    region->dirty = dirty != 0;
    region->shadow = shadow != 0;
}

void gimp_pixel_rgn_get_rect(GPixelRgn *region, unsigned char *buf, int x, int y, int width,
                             int height) {
    size_t size = rect_bytes(region, width, height);
    if (!connected() || size == 0)
        return;
    Frame reply = call(Kind::GetRect, rect_request(region, x, y, width, height));
    if (!accepted(reply, Kind::GetRect))
        return;
    Reader r(reply.payload);
    uint64_t announced = r.u64();
    checked(r, 0, Kind::GetRect);
    if (announced != size || !reply.fd.valid())
        fail("the host sent a rectangle of the wrong size");
    // Mapping can fail for lack of memory: the call then fails, and buf stays as it was.
    std::string error;
    if (size < vesk::limits::MAPPED_RECT_BYTES) {
        const SharedBuffer *pixels = host_pixels(std::move(reply.fd), size, error);
        if (pixels == nullptr) {
            failed_here(Kind::GetRect, error, errno);
            return;
        }
        populate(buf, size, MADV_POPULATE_WRITE);
        std::memcpy(buf, pixels->data(), size);
        return;
    }
    SharedBuffer pixels = SharedBuffer::adopt(std::move(reply.fd), size, error, true);
    if (!pixels) {
        failed_here(Kind::GetRect, error, errno);
        return;
    }
    if (map_into(buf, pixels, size))
        return;
    populate(pixels.data(), size, MADV_POPULATE_READ);
    populate(buf, size, MADV_POPULATE_WRITE);
    std::memcpy(buf, pixels.data(), size);
}

void gimp_pixel_rgn_set_rect(GPixelRgn *region, const unsigned char *buf, int x, int y, int width,
                             int height) {
    size_t size = rect_bytes(region, width, height);
    if (!connected() || size == 0)
        return;
    Writer w = rect_request(region, x, y, width, height);
    auto reused =
        std::find_if(kept_buffers.begin(), kept_buffers.end(), [size](const KeptBuffer &k) {
            return !k.with_host && k.pixels.size() == size;
        });
    if (reused != kept_buffers.end()) {
        std::memcpy(reused->pixels.data(), buf, size);
        reused->with_host = true;
        Frame reply = call(Kind::SetRect, w.u32(reused->id).u32(0));
        accepted(reply, Kind::SetRect);
        return;
    }
    std::string error;
    SharedBuffer pixels = SharedBuffer::create(size, error);
    if (!pixels || !write_pixels(pixels.fd(), buf, size, error)) {
        const int err = errno;
        pixels = SharedBuffer();
        failed_here(Kind::SetRect, error, err);
        return;
    }
    uint32_t id = 0, dropped = 0;
    if (size < vesk::limits::MAPPED_RECT_BYTES && last_buffer_id < UINT32_MAX) {
        if (kept_buffers.size() == KEPT_BUFFERS) {
            auto old = std::find_if(kept_buffers.begin(), kept_buffers.end(),
                                    [](const KeptBuffer &k) { return !k.with_host; });
            if (old == kept_buffers.end())
                old = kept_buffers.begin();
            dropped = old->id;
            kept_buffers.erase(old);
        }
        id = ++last_buffer_id;
    }
    Frame reply = call(Kind::SetRect, w.u32(id).u32(dropped), pixels.fd());
    if (id != 0)
        kept_buffers.push_back({id, std::move(pixels), true});
    accepted(reply, Kind::SetRect);
}

void gimp_pixel_rgn_get_row(GPixelRgn *region, unsigned char *buf, int x, int y, int width) {
    gimp_pixel_rgn_get_rect(region, buf, x, y, width, 1);
}

} // extern "C"
