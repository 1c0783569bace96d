// The host's model: images with a layer stack (position 0 is the top), drawables with shadow
// buffers, undo of merged shadows, the per-procedure data store, progress and the calls that
// have no display to act on in a headless host (counted only).
//
// Pixel storage is shared memory, so whole drawables move to and from a plug-in without a
// copy on this side. Every operation validates its identifiers and rectangles and reports a
// refusal as a one-line message; nothing here trusts the plug-in.
#ifndef VESK_HOST_HOST_CORE_H
#define VESK_HOST_HOST_CORE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hostlib/limits.h"
#include "hostlib/shared_buffer.h"

namespace vesk::host {

class DataStore;

struct Layer {
    int32_t id = -1;
    int32_t image = -1; // -1 until added to an image
    std::string name;
    uint32_t width = 0, height = 0, bpp = 0;
    int32_t type = 0; // RGB_IMAGE, RGBA_IMAGE, ...
    double opacity = 100;
    int32_t mode = 0;
    bool visible = true;
    SharedBuffer pixels;
    SharedBuffer shadow; // empty until something writes the shadow
    // Whether the buffer was handed to a plug-in, which may keep it mapped: the host then never
    // writes it again, and changes go to a copy.
    bool pixels_lent = false, shadow_lent = false;
};

struct Image {
    int32_t id = -1;
    uint32_t width = 0, height = 0;
    std::vector<int32_t> layers; // top first
};

struct Rect {
    int32_t x = 0, y = 0, w = 0, h = 0;
};

// An image that the host makes itself, holding one layer, and where that layer's pixels are to
// be written: width * height * bytes-per-pixel bytes, valid until the layer's pixels are next
// replaced (by a run, a fill or an undo).
struct OneLayerImage {
    int32_t image = -1, layer = -1; // -1 when refused
    uint8_t *pixels = nullptr;
};

class ProgressSink {
  public:
    virtual ~ProgressSink() = default;
    virtual void init(const std::string &message) = 0;
    virtual void update(double fraction) = 0;
};

struct Counters {
    int drawable_updates = 0;
    int drawable_flushes = 0;
    int displays_flushes = 0;
    int rows_read = 0; // rows of the rectangles handed to plug-ins: how much a plug-in reads
};

// A call the host could not serve, or that failed in the plug-in, which said so. The plug-in
// may go on, but the run it was serving must not count as a success.
struct Refusal {
    std::string call; // the plug-in's gimp_* call
    std::string why;
    bool out_of_memory = false;
};

class HostCore {
  public:
    // The store may be null: then the per-procedure data lives only as long as the core.
    explicit HostCore(DataStore *store = nullptr);
    ~HostCore();

    // The most pixels a layer that a plug-in asks for may hold. create_one_layer_image raises
    // it to fit its image.
    uint64_t max_layer_pixels = limits::MAX_LAYER_PIXELS;

    int32_t create_image(uint32_t width, uint32_t height);
    // A layer of the given type (RGB_IMAGE 3 bytes per pixel, RGBA_IMAGE 4, GRAY_IMAGE 1,
    // GRAYA_IMAGE 2), of at most max_layer_pixels, not yet in any image; -1 and error on
    // refusal.
    int32_t create_layer(int32_t image, const std::string &name, uint32_t width, uint32_t height,
                         int32_t type, double opacity, int32_t mode, std::string &error);
    bool add_layer(int32_t image, int32_t layer, int32_t position, std::string &error);
    // An image of one layer of the given type and name, full opacity, normal mode, its pages
    // in place for the caller to write the pixels. A plug-in may make layers as large as the
    // image it is given, so max_layer_pixels rises to width * height when below it. On refusal
    // nothing is kept, and error says why. A reused buffer of the layer's size (from
    // take_reusable) becomes the layer's, its pages kept, and its bytes until written over.
    OneLayerImage create_one_layer_image(const std::string &layer_name, uint32_t width,
                                         uint32_t height, int32_t type, std::string &error,
                                         SharedBuffer *reused = nullptr);
    bool fill(int32_t drawable, int32_t fill_type, std::string &error);

    Image *image(int32_t id);
    Layer *layer(int32_t id);

    // The pixels of rect as a memory file of exactly w * h * bpp bytes. A whole-drawable rect
    // shares the drawable's own storage, which the host leaves as it is from then on (a snapshot
    // the plug-in may keep mapped); reading the shadow of a drawable that has none reads the
    // drawable.
    bool read_rect(int32_t drawable, bool shadow, Rect r, SharedBuffer &out, std::string &error);
    // The drawable's pixels as they are now, left so at the same address for as long as the
    // core lives, without a copy: the buffer counts as lent, so the first write after this goes
    // to a copy, and when the drawable lets the buffer go (replaced, filled, merged over,
    // undone) the core holds it on. Null with error when there is no such drawable.
    const uint8_t *keep_pixels(int32_t drawable, std::string &error);
    // Writes rect from pixels (w * h * bpp bytes); a whole-drawable rect adopts the buffer.
    bool write_rect(int32_t drawable, bool shadow, Rect r, SharedBuffer pixels, std::string &error);
    // The shadow becomes the drawable's pixels, its buffer taken over rather than copied; with
    // undo, the pixels it replaces become one undo step.
    bool merge_shadow(int32_t drawable, bool undo, std::string &error);
    // Takes the buffer mapped at pixels, wherever the core holds it, for another core's image
    // (see create_one_layer_image), sparing a new buffer its pages: only one that nothing else
    // can map by then, that is one the plug-in's library copied rather than mapped (below
    // limits::MAPPED_RECT_BYTES), and only once every view the host took of it has ended and
    // the plug-in's runs on it are over. Empty when there is none such. The core is then fit
    // only to be destroyed.
    SharedBuffer take_reusable(const uint8_t *pixels);
    // Undoes the latest step; false when there is none.
    bool undo();
    size_t undo_steps() const { return undo_.size(); }
    // The pixels that the drawable's latest undo step would bring back, or null.
    const SharedBuffer *undo_pixels(int32_t drawable) const;

    // Per-procedure data: an optional value for a key. A value the data store would not keep
    // is refused, with or without a store, with why in error when given.
    const std::vector<uint8_t> *get_data(const std::string &key) const;
    bool set_data(const std::string &key, std::vector<uint8_t> value, std::string *error = nullptr);

    // The store may also be given after the core is made (and the image loaded into it).
    void set_store(DataStore *store) { store_ = store; }
    void set_progress(ProgressSink *sink) { progress_ = sink; }
    ProgressSink *progress() const { return progress_; }
    Counters &counters() { return counters_; }
    void record_refusal(Refusal r) { refusals_.push_back(std::move(r)); }
    // The refusals since the last take, oldest first.
    std::vector<Refusal> take_refusals() { return std::exchange(refusals_, {}); }

    // Display settings for plug-in dialogs and previews.
    std::string gtkrc_path;
    double gamma = 1.0;
    int32_t install_cmap = 0;
    uint8_t color_cube[4] = {6, 6, 4, 24};

  private:
    struct UndoStep {
        int32_t drawable;
        SharedBuffer pixels;
        bool lent;
    };
    // The drawable, or null with a message saying there is none.
    Layer *drawable_or_refuse(int32_t id, std::string &error);
    bool check_rect(const Layer &l, Rect r, std::string &error) const;
    // The drawable whose rectangle r is, or null with a message when either is wrong.
    Layer *rect_of(int32_t drawable, Rect r, std::string &error);
    SharedBuffer *writable_pixels(Layer &l, std::string &error);
    SharedBuffer *writable_shadow(Layer &l, std::string &error);
    // A lent buffer is replaced by a copy before it is written.
    SharedBuffer *unlent(SharedBuffer &buffer, bool &lent, std::string &error);
    // Every buffer that a drawable lets go passes here: a kept one is held on, others end.
    void let_go(SharedBuffer buffer);

    int32_t next_id_ = 1;
    std::map<int32_t, Image> images_;
    std::map<int32_t, Layer> layers_;
    std::vector<UndoStep> undo_;
    std::vector<const uint8_t *> kept_;     // where the buffers of keep_pixels are mapped
    std::vector<SharedBuffer> let_go_kept_; // those of them that no drawable holds now
    std::map<std::string, std::vector<uint8_t>> local_data_;
    DataStore *store_;
    ProgressSink *progress_ = nullptr;
    Counters counters_;
    std::vector<Refusal> refusals_;
};

// Copies a buffer into a new one of the same size.
SharedBuffer copy_buffer(const SharedBuffer &from, std::string &error);

// Gives a fresh buffer all its pages at once, ready to be written: a page fault per page, as
// writing would otherwise take, costs more than a copy of the whole buffer.
void populate_for_writing(SharedBuffer &buffer);

} // namespace vesk::host

#endif
