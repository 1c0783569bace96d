// The plug-in side of the host connection: one request per gimp_* call (gimp_main is in
// entry.cc).
//
// A plug-in process has one host connection, so it is process-wide state; what the calls learn
// of the host during a run is forgotten before the next (reset_run_state). When the host breaks
// the protocol (a malformed, truncated or unexpected frame) the plug-in cannot go on: it says
// why on stderr and exits with status 1. A call that the host refuses, or that fails here, is
// counted (gimp_refused_calls) and the plug-in goes on.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "hostlib/client_state.h"
#include "hostlib/host.h"
#include "hostlib/limits.h"
#include "hostlib/pages.h"
#include "hostlib/protocol.h"
#include "hostlib/shared_buffer.h"
#include "hostlib/wire.h"

using vesk::SharedBuffer;
using vesk::UniqueFd;
using namespace vesk::wire;

namespace vesk::client {

int host_sock = -1;
std::string program = "plug-in";
std::atomic<bool> in_call{false};

void fail(const std::string &why) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
    std::exit(1);
}

} // namespace vesk::client

using vesk::client::fail;
using vesk::client::host_sock;
using vesk::client::in_call;
using vesk::client::program;

namespace {

std::map<int32_t, std::unique_ptr<GDrawable>> drawables;

// Calls that did not get done, refused by the host or failing here; see gimp_refused_calls.
unsigned refused_calls = 0;

// The size of each record as the caller was last told it (or set it): its buffer holds that
// much, whatever a later reply says.
std::map<std::string, size_t> record_sizes;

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

void vesk::client::reset_run_state() {
    drawables.clear();
    refused_calls = 0;
    record_sizes.clear();
}

namespace {

// Sends a call and returns the host's reply; an error reply is returned as such.
Frame call(Kind kind, const Writer &w, int fd = -1) {
    std::string error;
    in_call = true;
    if (!send_frame(host_sock, kind, w, fd, error))
        fail("lost the host: " + error);
    Frame reply;
    RecvStatus s = recv_frame(host_sock, reply, -1, error);
    if (s == RecvStatus::Closed)
        fail(std::string("the host closed the connection during ") + kind_name(uint32_t(kind)));
    if (s != RecvStatus::Ok)
        fail("lost the host: " + error);
    if (reply.kind != uint32_t(Kind::Reply) && reply.kind != uint32_t(Kind::ErrorReply))
        fail(std::string("the host answered ") + kind_name(uint32_t(kind)) + " with a " +
             kind_name(reply.kind) + " frame");
    // Only now: a reply that ends the plug-in is reported above, not as a host that is gone.
    in_call = false;
    return reply;
}

bool connected() {
    return host_sock >= 0;
}

// A call that did not get done: said once on stderr and counted, for gimp_refused_calls.
void refused(const std::string &message) {
    refused_calls++;
    std::fprintf(stderr, "%s: %s\n", program.c_str(), message.c_str());
}
void refused(Kind kind, const std::string &why) {
    refused(std::string(kind_name(uint32_t(kind))) + " failed: " + why);
}

// A call that failed here, for a reason of the system's (err, an errno value): counted like a
// refusal, and told to the host, which then fails the run and can say why (lack of memory
// among all else); the call's own result is then the caller's to check.
void failed_here(Kind kind, const std::string &why, int err) {
    refused(kind, why);
    Writer w;
    w.u32(uint32_t(kind)).i32(err).str(why);
    Frame reply = call(Kind::CallFailed, w);
    if (reply.kind != uint32_t(Kind::Reply) || !reply.payload.empty())
        fail("malformed reply to call failed");
}

// True for a plain reply; an error reply counts as a refused call.
bool accepted(const Frame &reply, Kind kind) {
    if (reply.kind == uint32_t(Kind::Reply))
        return true;
    Reader r(reply.payload);
    refused(std::string("the host refused ") + kind_name(uint32_t(kind)) + ": " + r.str());
    return false;
}

// A call whose reply carries nothing.
void simple_call(Kind kind, const Writer &w) {
    if (!connected())
        return;
    Frame reply = call(kind, w);
    accepted(reply, kind);
}

template <typename T> T checked(Reader &r, const T &value, Kind kind) {
    if (!r.finish())
        fail(std::string("malformed reply to ") + kind_name(uint32_t(kind)) + r.in_brackets());
    return value;
}

} // namespace

extern "C" {

void gimp_install_procedure(const char *name, const char *blurb, const char *help,
                            const char *author, const char *copyright, const char *date,
                            const char *menu_path, const char *image_types, int type, int nparams,
                            int nreturn_vals, const GParamDef *params,
                            const GParamDef *return_vals) {
    if (!connected())
        return;
    if (nparams < 0 || nreturn_vals < 0 || (nparams > 0 && params == nullptr) ||
        (nreturn_vals > 0 && return_vals == nullptr))
        fail("gimp_install_procedure: parameter tables do not match their counts");

    auto text = [](const char *s) { return std::string(s ? s : ""); };
    vesk::protocol::ProcedureDefinition p;
    p.name = text(name);
    p.blurb = text(blurb);
    p.help = text(help);
    p.author = text(author);
    p.copyright = text(copyright);
    p.date = text(date);
    p.menu_path = text(menu_path);
    p.image_types = text(image_types);
    p.type = type;
    p.params = vesk::protocol::param_definitions(params, nparams);
    p.return_vals = vesk::protocol::param_definitions(return_vals, nreturn_vals);
    Writer w;
    vesk::protocol::write_procedure(w, p);
    simple_call(Kind::InstallProcedure, w);
}

size_t gimp_get_data_size(const char *key) {
    if (!connected())
        return 0;
    Frame reply = call(Kind::GetDataSize, Writer().str(key));
    if (!accepted(reply, Kind::GetDataSize))
        return 0;
    Reader r(reply.payload);
    uint32_t n = r.u32();
    checked(r, 0, Kind::GetDataSize);
    record_sizes[key] = n;
    return n;
}

void gimp_get_data(const char *key, void *data) {
    if (!connected())
        return;
    auto known = record_sizes.find(key);
    const size_t room = known != record_sizes.end() ? known->second : gimp_get_data_size(key);
    if (room == 0)
        return; // nothing stored, or nothing the caller has room for
    Frame reply = call(Kind::GetData, Writer().str(key));
    if (!accepted(reply, Kind::GetData))
        return;
    Reader r(reply.payload);
    uint8_t present = r.u8();
    std::vector<uint8_t> bytes = r.bytes();
    checked(r, 0, Kind::GetData);
    if (bytes.size() > room) {
        refused(Kind::GetData, "the host sent " + std::to_string(bytes.size()) +
                                   " bytes for a record of " + std::to_string(room));
        return;
    }
    if (present && !bytes.empty())
        std::memcpy(data, bytes.data(), bytes.size());
}

void gimp_set_data(const char *key, const void *data, size_t length) {
    // The host refuses, with a message, a value too large to store; one too large to send at
    // all cannot even be asked.
    if (length > vesk::limits::MAX_FRAME / 2)
        fail("gimp_set_data: record too large");
    if (!connected())
        return;
    record_sizes[key] = length;
    simple_call(Kind::SetData, Writer().str(key).bytes(data, length));
}

GDrawable *gimp_drawable_get(int32_t drawable_id) {
    std::unique_ptr<GDrawable> &slot = drawables[drawable_id];
    if (!slot) {
        slot = std::make_unique<GDrawable>();
        slot->id = drawable_id;
    }
    if (!connected())
        return slot.get();
    Frame reply = call(Kind::DrawableGet, Writer().i32(drawable_id));
    if (!accepted(reply, Kind::DrawableGet)) {
        // An unknown drawable reads as empty, whatever an earlier query said.
        slot->width = slot->height = slot->bpp = 0;
        return slot.get();
    }
    Reader r(reply.payload);
    uint32_t w = r.u32(), h = r.u32(), bpp = r.u32();
    checked(r, 0, Kind::DrawableGet);
    slot->width = w;
    slot->height = h;
    slot->bpp = bpp;
    return slot.get();
}

void gimp_drawable_flush(GDrawable *drawable) {
    if (drawable != nullptr)
        simple_call(Kind::DrawableFlush, Writer().i32(drawable->id));
}

void gimp_drawable_fill(int32_t drawable_id, int fill_type) {
    simple_call(Kind::DrawableFill, Writer().i32(drawable_id).i32(fill_type));
}

void gimp_drawable_merge_shadow(int32_t drawable_id, int undo) {
    simple_call(Kind::DrawableMergeShadow, Writer().i32(drawable_id).i32(undo));
}

void gimp_drawable_update(int32_t drawable_id, int x, int y, unsigned width, unsigned height) {
    simple_call(Kind::DrawableUpdate,
                Writer().i32(drawable_id).i32(x).i32(y).u32(width).u32(height));
}

void gimp_displays_flush(void) {
    simple_call(Kind::DisplaysFlush, Writer());
}

int32_t gimp_layer_new(int32_t image_id, const char *name, unsigned width, unsigned height,
                       int type, double opacity, int mode) {
    if (!connected())
        return -1;
    Writer w;
    w.i32(image_id).str(name ? name : "").u32(width).u32(height).i32(type).f64(opacity).i32(mode);
    Frame reply = call(Kind::LayerNew, w);
    if (!accepted(reply, Kind::LayerNew))
        return -1;
    Reader r(reply.payload);
    int32_t id = r.i32();
    return checked(r, id, Kind::LayerNew);
}

void gimp_image_add_layer(int32_t image_id, int32_t layer_id, int position) {
    simple_call(Kind::ImageAddLayer, Writer().i32(image_id).i32(layer_id).i32(position));
}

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

// The rectangle's byte count, or 0 when it is empty or does not fit.
static size_t rect_bytes(const GPixelRgn *region, int width, int height) {
    if (region == nullptr || region->drawable == nullptr || width <= 0 || height <= 0)
        return 0;
    size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    size_t bpp = region->bpp;
    if (bpp == 0 || w > SIZE_MAX / h || w * h > SIZE_MAX / bpp)
        return 0;
    return w * h * bpp;
}

static Writer rect_request(const GPixelRgn *region, int x, int y, int width, int height) {
    Writer w;
    w.i32(region->drawable->id).u8(region->shadow).i32(x).i32(y).i32(width).i32(height);
    return w;
}

} // extern "C"

namespace {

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

void gimp_progress_init(const char *message) {
    simple_call(Kind::ProgressInit, Writer().str(message ? message : ""));
}

void gimp_progress_update(double percentage) {
    simple_call(Kind::ProgressUpdate, Writer().f64(percentage));
}

char *gimp_gtkrc(void) {
    static std::string path;
    if (connected()) {
        Frame reply = call(Kind::Gtkrc, Writer());
        if (accepted(reply, Kind::Gtkrc)) {
            Reader r(reply.payload);
            std::string p = r.str();
            path = checked(r, p, Kind::Gtkrc);
        }
    }
    return path.data();
}

double gimp_gamma(void) {
    if (!connected())
        return 1.0;
    Frame reply = call(Kind::Gamma, Writer());
    if (!accepted(reply, Kind::Gamma))
        return 1.0;
    Reader r(reply.payload);
    double g = r.f64();
    return checked(r, g, Kind::Gamma);
}

int gimp_install_cmap(void) {
    if (!connected())
        return 0;
    Frame reply = call(Kind::InstallCmap, Writer());
    if (!accepted(reply, Kind::InstallCmap))
        return 0;
    Reader r(reply.payload);
    int32_t v = r.i32();
    return checked(r, v, Kind::InstallCmap);
}

unsigned gimp_refused_calls(void) {
    return refused_calls;
}

unsigned char *gimp_color_cube(void) {
    static unsigned char cube[4] = {6, 6, 4, 24};
    if (connected()) {
        Frame reply = call(Kind::ColorCube, Writer());
        if (accepted(reply, Kind::ColorCube)) {
            Reader r(reply.payload);
            for (unsigned char &c : cube)
                c = r.u8();
            checked(r, 0, Kind::ColorCube);
        }
    }
    return cube;
}

} // extern "C"
