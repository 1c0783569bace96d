/*
 * Holds a plug-in's images and layers, with pixels in shared memory buffers. A read of a whole
 * layer shares the buffer's file and marks it lent; a later partial write then goes to a fresh
 * copy, so the reader keeps what it was given. Writes go to a layer's pixels or to its shadow,
 * which merge_shadow swaps in, saving the old pixels for undo on request. Buffers whose addresses
 * keep_pixels gave out are retained after they are replaced.
 */
#include "host/core/host_core.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "host/core/data_store.h"
#include "hostlib/host.h"

namespace vesk::host {

// store may be null: get_data and set_data then use local_data_. Otherwise it must stay alive for
// as long as those two are called.
HostCore::HostCore(DataStore *store) : store_(store) {}
HostCore::~HostCore() = default;

// An empty result means failure, with the reason in error. The copy has its own memory, so writes
// to one do not show in the other.
SharedBuffer copy_buffer(const SharedBuffer &from, std::string &error) {
    SharedBuffer to = SharedBuffer::create(from.size(), error);
    if (to && from.size() > 0)
        std::memcpy(to.data(), from.data(), from.size());
    return to;
}

void populate_for_writing(SharedBuffer &buffer) {
    const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    // Rounded down to whole pages: with 4096-byte pages, an aligned buffer of 10000 bytes gives
    // end = start + 8192, and the remaining 1808 bytes are not populated here. A buffer without
    // one whole page is left alone.
    uintptr_t start = uintptr_t(buffer.data()), end = (start + buffer.size()) & ~(page - 1);
    if (end <= start)
        return;
    // Allocating the file's pages and then mapping them costs less than populating a mapping
    // of the empty file. Without these calls (an older kernel) the pages fault in as they are
    // written.
    ::fallocate(buffer.fd(), 0, 0, off_t(buffer.size()));
    ::madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE);
}

// Images and layers draw from the same next_id_, so an image and a layer never get the same id.
// The size is only recorded; no pixels exist until a layer is created.
int32_t HostCore::create_image(uint32_t width, uint32_t height) {
    int32_t id = next_id_++;
    Image &im = images_[id];
    im.id = id;
    im.width = width;
    im.height = height;
    return id;
}

Image *HostCore::image(int32_t id) {
    auto it = images_.find(id);
    return it == images_.end() ? nullptr : &it->second;
}

Layer *HostCore::layer(int32_t id) {
    auto it = layers_.find(id);
    return it == layers_.end() ? nullptr : &it->second;
}

Layer *HostCore::drawable_or_refuse(int32_t id, std::string &error) {
    Layer *l = layer(id);
    if (l == nullptr)
        error = "no drawable " + std::to_string(id);
    return l;
}

// Makes a layer that is not yet in any image: image_id is only checked for existence, and
// add_layer does the attaching. Returns the new id, or -1 with error set.
int32_t HostCore::create_layer(int32_t image_id, const std::string &name, uint32_t width,
                               uint32_t height, int32_t type, double opacity, int32_t mode,
                               std::string &error) {
    if (image(image_id) == nullptr) {
        error = "no image " + std::to_string(image_id);
        return -1;
    }
    static const uint32_t bytes_per_pixel[] = {3, 4, 1, 2}; // RGB, RGBA, GRAY, GRAYA
    // Must come before the table is indexed.
    if (type < RGB_IMAGE || type > GRAYA_IMAGE) {
        error = "unknown layer type " + std::to_string(type);
        return -1;
    }
    uint32_t bpp = bytes_per_pixel[type];
    // Widened to 64 bits before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and pass.
    if (width == 0 || height == 0 || uint64_t(width) * height > max_layer_pixels) {
        error = "layer size " + std::to_string(width) + " x " + std::to_string(height) +
                " is out of range";
        if (width != 0 && height != 0)
            error += " (more than " + std::to_string(max_layer_pixels) + " pixels)";
        return -1;
    }
    // Allocated before an id is taken or the map touched, so a failure leaves no half-made layer
    // behind.
    SharedBuffer pixels = SharedBuffer::create(size_t(width) * height * bpp, error);
    if (!pixels)
        return -1;
    int32_t id = next_id_++;
    Layer &l = layers_[id];
    l.id = id;
    l.name = name;
    l.width = width;
    l.height = height;
    l.bpp = bpp;
    l.type = type;
    // Clamped to 0 to 100 rather than refused: -5 becomes 0 and 250 becomes 100.
    l.opacity = opacity < 0 ? 0 : opacity > 100 ? 100 : opacity;
    l.mode = mode;
    l.pixels = std::move(pixels);
    return id;
}

// A negative position means index 0 and one past the end means the end: with two layers present,
// position 9 inserts at index 2. A layer can be in one image only, so a second add is refused.
bool HostCore::add_layer(int32_t image_id, int32_t layer_id, int32_t position, std::string &error) {
    Image *im = image(image_id);
    Layer *l = layer(layer_id);
    if (im == nullptr || l == nullptr) {
        error = "no image " + std::to_string(image_id) + " or no layer " + std::to_string(layer_id);
        return false;
    }
    if (l->image != -1) {
        error = "layer " + std::to_string(layer_id) + " is already in an image";
        return false;
    }
    size_t pos = position < 0 ? 0 : size_t(position);
    if (pos > im->layers.size())
        pos = im->layers.size();
    im->layers.insert(im->layers.begin() + static_cast<std::ptrdiff_t>(pos), layer_id);
    l->image = image_id;
    return true;
}

OneLayerImage HostCore::create_one_layer_image(const std::string &layer_name, uint32_t width,
                                               uint32_t height, int32_t type, std::string &error,
                                               SharedBuffer *reused) {
    // The limit is raised to admit this image and stays raised on success, so later layers of the
    // same size are accepted too. Failure puts the old limit back.
    const uint64_t old_limit = max_layer_pixels;
    max_layer_pixels = std::max(max_layer_pixels, uint64_t(width) * height);
    OneLayerImage made;
    made.image = create_image(width, height);
    made.layer = create_layer(made.image, layer_name, width, height, type, 100, NORMAL_MODE, error);
    if (made.layer < 0 || !add_layer(made.image, made.layer, 0, error)) {
        max_layer_pixels = old_limit;
        layers_.erase(made.layer);
        images_.erase(made.image);
        return OneLayerImage{};
    }
    SharedBuffer &pixels = layers_[made.layer].pixels;
    // A buffer of exactly the right size replaces the new one and still holds its old pixels, so
    // the caller has to overwrite all of them. One of another size is left with the caller.
    if (reused != nullptr && *reused && reused->size() == pixels.size())
        pixels = std::move(*reused);
    else
        populate_for_writing(pixels);
    // Read only now, since the swap above may have changed the address.
    made.pixels = pixels.data();
    return made;
}

// Looks for the buffer that starts at this address wherever it may have moved since: a layer's
// pixels or shadow, an undo step or the retained buffers. It is moved out, leaving its holder
// without pixels, so call this only when that holder is finished with. Gives an empty buffer when
// none matches or the match is too large.
SharedBuffer HostCore::take_reusable(const uint8_t *pixels) {
    auto reusable = [pixels](const SharedBuffer &b) {
        return b && b.data() == pixels && b.size() < limits::MAPPED_RECT_BYTES;
    };
    for (auto &[id, l] : layers_) {
        if (reusable(l.pixels))
            return std::move(l.pixels);
        if (reusable(l.shadow))
            return std::move(l.shadow);
    }
    for (UndoStep &step : undo_)
        if (reusable(step.pixels))
            return std::move(step.pixels);
    for (SharedBuffer &b : let_go_kept_)
        if (reusable(b))
            return std::move(b);
    return SharedBuffer();
}

// Acts on the layer's pixels directly, bypassing the shadow and recording no undo step.
bool HostCore::fill(int32_t drawable, int32_t fill_type, std::string &error) {
    Layer *l = drawable_or_refuse(drawable, error);
    if (l == nullptr)
        return false;
    // Foreground black, background and white white; transparent where there is alpha, else the
    // background.
    uint8_t value = fill_type == FG_IMAGE_FILL ? 0 : 255;
    bool has_alpha = l->type == RGBA_IMAGE || l->type == GRAYA_IMAGE;
    bool clear = fill_type == TRANS_IMAGE_FILL && has_alpha;
    if (clear || (value == 0 && !has_alpha)) {
        // All bytes zero: a new memory file is, without a page of it written; a plug-in that
        // holds the old one keeps what it read.
        SharedBuffer zero = SharedBuffer::create(l->pixels.size(), error);
        if (!zero)
            return false;
        let_go(std::exchange(l->pixels, std::move(zero)));
        l->pixels_lent = false;
        return true;
    }
    // The alpha byte comes last in a pixel, so RGBA has 3 colour bytes and GRAYA has 1.
    uint32_t colour = has_alpha ? l->bpp - 1 : l->bpp;
    // This may replace the buffer with a copy, so the data pointer is fetched only afterwards.
    if (writable_pixels(*l, error) == nullptr)
        return false;
    uint8_t *p = l->pixels.data();
    size_t n = size_t(l->width) * l->height;
    for (size_t i = 0; i < n; i++, p += l->bpp) {
        std::memset(p, clear ? 0 : value, colour);
        if (has_alpha)
            p[colour] = clear ? 0 : 255;
    }
    return true;
}

// Compares the size with the room left instead of adding, which could overflow. With width 100, x
// = 10 and w = 95, the room is 90 and the rectangle is refused. The test of x against the width
// comes first so that the subtraction cannot wrap.
bool HostCore::check_rect(const Layer &l, Rect r, std::string &error) const {
    if (r.x < 0 || r.y < 0 || r.w <= 0 || r.h <= 0 || uint32_t(r.x) >= l.width ||
        uint32_t(r.y) >= l.height || uint32_t(r.w) > l.width - uint32_t(r.x) ||
        uint32_t(r.h) > l.height - uint32_t(r.y)) {
        error = "rectangle " + std::to_string(r.w) + "x" + std::to_string(r.h) + "+" +
                std::to_string(r.x) + "+" + std::to_string(r.y) + " lies outside drawable " +
                std::to_string(l.id);
        return false;
    }
    return true;
}

Layer *HostCore::rect_of(int32_t drawable, Rect r, std::string &error) {
    Layer *l = drawable_or_refuse(drawable, error);
    return l != nullptr && check_rect(*l, r, error) ? l : nullptr;
}

static bool whole(const Layer &l, Rect r) {
    return r.x == 0 && r.y == 0 && uint32_t(r.w) == l.width && uint32_t(r.h) == l.height;
}

// Close-on-exec keeps the duplicate from leaking into programs this process starts.
static UniqueFd dup_fd(int fd) {
    return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

// A whole layer is shared through a duplicate descriptor without copying; a smaller rectangle is
// copied into a buffer of its own and lends nothing. A shadow read falls back to the pixels while
// no shadow exists, and the lent mark goes to whichever buffer was read.
bool HostCore::read_rect(int32_t drawable, bool shadow, Rect r, SharedBuffer &out,
                         std::string &error) {
    Layer *l = rect_of(drawable, r, error);
    if (l == nullptr)
        return false;
    const bool from_shadow = shadow && l->shadow;
    const SharedBuffer &src = from_shadow ? l->shadow : l->pixels;
    if (whole(*l, r)) {
        out = SharedBuffer::adopt(dup_fd(src.fd()), src.size(), error, true);
        // A failed read lends nothing new, but an earlier lend still holds.
        (from_shadow ? l->shadow_lent : l->pixels_lent) |= bool(out);
        return bool(out);
    }
    size_t row = size_t(r.w) * l->bpp;
    out = SharedBuffer::create(row * size_t(r.h), error);
    if (!out)
        return false;
    // Rows are packed tightly in out but spaced by the layer's width in the source: at x = 10, y =
    // 2 in a layer 100 wide with 3 bytes per pixel, the first row starts at byte (2 * 100 + 10) *
    // 3 = 630.
    for (int32_t y = 0; y < r.h; y++)
        std::memcpy(out.data() + size_t(y) * row,
                    src.data() + ((size_t(r.y) + y) * l->width + size_t(r.x)) * l->bpp, row);
    return true;
}

// Copy on write. A lent buffer is replaced by a private copy before anyone writes to it, while the
// reader goes on seeing the old one. If the copy fails, buffer and mark are unchanged and the
// result is null.
SharedBuffer *HostCore::unlent(SharedBuffer &buffer, bool &lent, std::string &error) {
    if (lent) {
        SharedBuffer copy = copy_buffer(buffer, error);
        if (!copy)
            return nullptr;
        let_go(std::exchange(buffer, std::move(copy)));
        lent = false;
    }
    return &buffer;
}

// Each buffer being replaced or dropped passes through here. One whose address was given out by
// keep_pixels is held on to so that the pointer stays readable; any other is released on return.
void HostCore::let_go(SharedBuffer buffer) {
    if (buffer && std::find(kept_.begin(), kept_.end(), buffer.data()) != kept_.end())
        let_go_kept_.push_back(std::move(buffer));
}

// The returned pixels stay as they are now: the lent mark sends later partial writes to a copy,
// and the recorded address makes let_go retain the buffer.
const uint8_t *HostCore::keep_pixels(int32_t drawable, std::string &error) {
    Layer *l = drawable_or_refuse(drawable, error);
    if (l == nullptr)
        return nullptr;
    l->pixels_lent = true;
    kept_.push_back(l->pixels.data());
    return l->pixels.data();
}

SharedBuffer *HostCore::writable_pixels(Layer &l, std::string &error) {
    return unlent(l.pixels, l.pixels_lent, error);
}

SharedBuffer *HostCore::writable_shadow(Layer &l, std::string &error) {
    if (!l.shadow) {
        // The shadow starts as a copy of the pixels, so that after a partial write the untouched
        // parts merge back unchanged.
        l.shadow = copy_buffer(l.pixels, error);
        l.shadow_lent = false;
        if (!l.shadow)
            return nullptr;
    }
    return unlent(l.shadow, l.shadow_lent, error);
}

bool HostCore::write_rect(int32_t drawable, bool shadow, Rect r, SharedBuffer pixels,
                          std::string &error) {
    Layer *l = rect_of(drawable, r, error);
    if (l == nullptr)
        return false;
    size_t row = size_t(r.w) * l->bpp;
    // The size must match exactly: a 10 x 4 rectangle at 3 bytes per pixel needs 120 bytes. The
    // row copies below depend on it.
    if (pixels.size() != row * size_t(r.h)) {
        error = "rectangle pixels have the wrong size";
        return false;
    }
    if (whole(*l, r)) {
        // The incoming buffer becomes the layer's own without copying, and without first making a
        // shadow that would be wholly overwritten. The lent mark belonged to the old buffer, so it
        // is cleared.
        let_go(std::exchange(shadow ? l->shadow : l->pixels, std::move(pixels)));
        (shadow ? l->shadow_lent : l->pixels_lent) = false;
        return true;
    }
    SharedBuffer *dst = shadow ? writable_shadow(*l, error) : writable_pixels(*l, error);
    if (dst == nullptr)
        return false;
    for (int32_t y = 0; y < r.h; y++)
        std::memcpy(dst->data() + ((size_t(r.y) + y) * l->width + size_t(r.x)) * l->bpp,
                    pixels.data() + size_t(y) * row, row);
    return true;
}

// Swaps buffers rather than copying, and leaves the layer without a shadow, so the next shadow
// write starts from the merged pixels.
bool HostCore::merge_shadow(int32_t drawable, bool undo, std::string &error) {
    Layer *l = drawable_or_refuse(drawable, error);
    if (l == nullptr)
        return false;
    if (!l->shadow)
        return true; // nothing was written to the shadow
    SharedBuffer old = std::exchange(l->pixels, std::move(l->shadow));
    // Each lent mark travels with its buffer. Otherwise a later write could alter pixels that a
    // reader still shares.
    bool old_lent = std::exchange(l->pixels_lent, l->shadow_lent);
    l->shadow_lent = false;
    if (undo)
        undo_.push_back({drawable, std::move(old), old_lent});
    else
        let_go(std::move(old));
    return true;
}

// Searches from the newest step, giving the pixels as they were before the drawable's latest
// undoable merge. The pointer is good only until undo_ changes.
const SharedBuffer *HostCore::undo_pixels(int32_t drawable) const {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it)
        if (it->drawable == drawable)
            return &it->pixels;
    return nullptr;
}

// Takes back the newest step, whichever drawable it belongs to. If that layer is gone the step is
// still used up and the result is false. A pending shadow is not touched.
bool HostCore::undo() {
    if (undo_.empty())
        return false;
    UndoStep step = std::move(undo_.back());
    undo_.pop_back();
    Layer *l = layer(step.drawable);
    if (l == nullptr) {
        let_go(std::move(step.pixels));
        return false;
    }
    let_go(std::exchange(l->pixels, std::move(step.pixels)));
    l->pixels_lent = step.lent;
    return true;
}

const std::vector<uint8_t> *HostCore::get_data(const std::string &key) const {
    if (store_ != nullptr)
        return store_->get(key);
    auto it = local_data_.find(key);
    return it == local_data_.end() ? nullptr : &it->second;
}

// With a store, the value is only marked for its next save, which is not called here. Without one,
// it lasts as long as this object, under the same size limit, so a plug-in meets the same refusal
// either way.
bool HostCore::set_data(const std::string &key, std::vector<uint8_t> value, std::string *error) {
    if (store_ != nullptr)
        return store_->set(key, std::move(value), error);
    std::string why;
    if (!DataStore::value_fits(value.size(), why)) {
        if (error != nullptr)
            *error = why;
        return false;
    }
    local_data_[key] = std::move(value);
    return true;
}

} // namespace vesk::host
