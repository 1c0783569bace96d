/*
 * Answers one call frame from a plug-in at a time. serve_call hands the frame to dispatch, whose
 * handlers read their arguments, check the reader with finish, and only then act on the core and
 * fill a Reply. A malformed frame ends in false without an answer, while a refused call is
 * recorded in the core and answered with an ErrorReply. PluginBuffers tracks, under a lock, the
 * numbered buffers that a plug-in keeps: held by the host, given back, released to the plug-in,
 * then held again on reuse. give_back_written starts that return from the layers of an image.
 */
#include "host/core/protocol_server.h"

#include <cerrno>
#include <new>

#include "hostlib/host.h"

namespace vesk::host {

using wire::Kind;
using wire::Reader;
using wire::Writer;

namespace {

// What one call produces: either a refusal with its reason, or the bytes in w with an optional
// memory file. Once refused is set, serve_call ignores w and pixels.
struct Reply {
    bool refused = false;
    bool out_of_memory = false;
    bool plugin_out_of_memory = false; // a failed call that the plug-in reports: ENOMEM there
    std::string why;
    Writer w;
    SharedBuffer pixels; // sent with the reply when set
    // Called straight after the step that failed, while errno still says why it did.
    void refuse(std::string reason) {
        // This relies on serve_call clearing errno before the dispatch; an ENOMEM left by an
        // earlier call would otherwise make any refusal look like a shortage of memory.
        out_of_memory = errno == ENOMEM;
        refused = true;
        why = std::move(reason);
    }
};

// The plug-in's name for the call that a frame carries.
const char *call_name(uint32_t kind) {
    switch (static_cast<Kind>(kind)) {
    case Kind::GetData:
    case Kind::GetDataSize: return "gimp_get_data";
    case Kind::SetData: return "gimp_set_data";
    case Kind::DrawableGet: return "gimp_drawable_get";
    case Kind::DrawableFlush: return "gimp_drawable_flush";
    case Kind::DrawableFill: return "gimp_drawable_fill";
    case Kind::DrawableMergeShadow: return "gimp_drawable_merge_shadow";
    case Kind::DrawableUpdate: return "gimp_drawable_update";
    case Kind::DisplaysFlush: return "gimp_displays_flush";
    case Kind::LayerNew: return "gimp_layer_new";
    case Kind::ImageAddLayer: return "gimp_image_add_layer";
    case Kind::GetRect: return "gimp_pixel_rgn_get_rect";
    case Kind::SetRect: return "gimp_pixel_rgn_set_rect";
    case Kind::ProgressInit: return "gimp_progress_init";
    case Kind::ProgressUpdate: return "gimp_progress_update";
    case Kind::Gtkrc: return "gimp_gtkrc";
    case Kind::Gamma: return "gimp_gamma";
    case Kind::InstallCmap: return "gimp_install_cmap";
    case Kind::ColorCube: return "gimp_color_cube";
    default: return wire::kind_name(kind);
    }
}

Rect read_rect_args(Reader &r) {
    Rect rc;
    rc.x = r.i32();
    rc.y = r.i32();
    rc.w = r.i32();
    rc.h = r.i32();
    return rc;
}

// The errno values a plug-in may report: the system's own range.
constexpr int32_t MAX_ERRNO = 4095;

// A call that failed on the plug-in's side, recorded as the host records its own refusals.
bool record_call_failed(HostCore &core, Reader &r, Reply &reply) {
    uint32_t kind = r.u32();
    int32_t err = r.i32();
    std::string why = r.str();
    // A report must name a kind strictly between RunReturn and CallFailed, so it cannot report the
    // failure of another report. Neither branch returns: the finish below turns the frame away.
    if (kind <= uint32_t(Kind::RunReturn) || kind >= uint32_t(Kind::CallFailed))
        r.refuse("a failed call of kind " + std::to_string(kind) + ", which is not a call");
    else if (err < 0 || err > MAX_ERRNO)
        r.refuse("a failed call with errno " + std::to_string(err));
    if (!r.finish())
        return false;
    // The reply itself is not refused, so the plug-in gets an ordinary answer to its report, yet
    // the run still carries a refusal.
    core.record_refusal({call_name(kind), "in the plug-in: " + why, err == ENOMEM});
    reply.plugin_out_of_memory = err == ENOMEM;
    return true;
}

// A rectangle the plug-in wrote, in a new memory file or in one it keeps (PluginBuffers),
// which then comes with its number and that of a buffer the plug-in no longer keeps; false
// when the frame is malformed or names buffers wrongly.
bool set_rect(HostCore &core, wire::Frame &frame, Reader &r, PluginBuffers *buffers, Reply &reply) {
    const int32_t id = r.i32();
    const bool shadow = r.u8() != 0;
    const Rect rc = read_rect_args(r);
    // The declarators are evaluated from left to right, so kept is taken from the frame before
    // dropped. Zero means no buffer in both.
    const uint32_t kept = r.u32(), dropped = r.u32();
    if (!r.finish())
        return false;
    // A number without a descriptor says that the pixels lie in a buffer the host has seen before;
    // a number with a descriptor introduces a new one. With kept 0, the descriptor is for this
    // write alone.
    const bool reused = kept != 0 && !frame.fd.valid();
    std::string why;
    SharedBuffer pixels;
    // With a table present, drop runs first, whichever branch follows. For kept 5 and dropped 3
    // with a descriptor, 3 is erased, the second condition fails on reused, and 5 is adopted. If
    // drop fails, why is no longer empty, which stops the adopt.
    if (buffers == nullptr && (kept != 0 || dropped != 0))
        why = "a kept buffer, on a connection that keeps none";
    else if (buffers != nullptr && buffers->drop(dropped, why) && reused)
        pixels = buffers->reuse(kept, why);
    else if (buffers != nullptr && why.empty() && kept != 0)
        buffers->adopt(kept, why);
    // Wrong buffer numbers count as a malformed frame, because the two sides no longer agree on
    // who holds what. A missing drawable, further down, is a mere refusal that the plug-in can go
    // on from.
    if (!why.empty()) {
        r.refuse(why);
        return false;
    }
    const Layer *l = core.layer(id);
    if (l == nullptr || (!reused && !frame.fd.valid()) || rc.w <= 0 || rc.h <= 0) {
        reply.refuse(l == nullptr ? "no drawable " + std::to_string(id)
                                  : "rectangle without pixels");
        return true;
    }
    // The sides were found positive above, so the casts cannot turn a negative into a huge size.
    // Widening comes before the multiplication: 50000 by 50000 at 4 bytes is 10000000000, which 32
    // bits cannot hold.
    const size_t size = size_t(rc.w) * size_t(rc.h) * l->bpp;
    std::string error;
    // The size must match exactly: a 64 by 64 rectangle at 4 bytes needs 16384, so a kept buffer
    // of 8192 is turned away before the core sees it.
    if (reused && pixels.size() != size) {
        r.refuse("buffer " + std::to_string(kept) + " holds " + std::to_string(pixels.size()) +
                 " bytes, not the " + std::to_string(size) + " of the rectangle");
        return false;
    }
    if (!reused) {
        pixels = SharedBuffer::adopt(std::move(frame.fd), size, error, true);
        if (!pixels) {
            reply.refuse(error);
            return true;
        }
        // The tag lets give_back find the table entry when the host is done with the pixels.
        // buffers cannot be null here, since a kept number without a table was turned away above.
        if (kept != 0)
            pixels.set_tag(buffers->tag(kept));
    }
    if (!core.write_rect(id, shadow, rc, std::move(pixels), error))
        reply.refuse(error);
    return true;
}

// Each call below reads its arguments and fills reply: false when the frame is malformed.

bool get_data(HostCore &core, Reader &r, Reply &reply) {
    std::string key = r.str();
    if (!r.finish())
        return false;
    const std::vector<uint8_t> *v = core.get_data(key);
    // The flag tells a missing value from one stored with no bytes; get_data_size answers 0 for
    // both.
    reply.w.u8(v != nullptr);
    reply.w.bytes(v ? v->data() : nullptr, v ? v->size() : 0);
    return true;
}

bool get_data_size(HostCore &core, Reader &r, Reply &reply) {
    std::string key = r.str();
    if (!r.finish())
        return false;
    const std::vector<uint8_t> *v = core.get_data(key);
    reply.w.u32(v ? uint32_t(v->size()) : 0);
    return true;
}

bool set_data(HostCore &core, Reader &r, Reply &reply) {
    std::string key = r.str();
    std::vector<uint8_t> value = r.bytes();
    if (!r.finish())
        return false;
    std::string error;
    if (!core.set_data(key, std::move(value), &error))
        reply.refuse(error);
    return true;
}

bool drawable_get(HostCore &core, Reader &r, Reply &reply) {
    int32_t id = r.i32();
    if (!r.finish())
        return false;
    const Layer *l = core.layer(id);
    if (l == nullptr)
        reply.refuse("no drawable " + std::to_string(id));
    else
        reply.w.u32(l->width).u32(l->height).u32(l->bpp);
    return true;
}

// Flushes and updates have no display to refresh: they are counted.
bool drawable_flush(HostCore &core, Reader &r) {
    // The id is read to move past it and is not looked up, so a flush of an unknown drawable is
    // counted as well.
    r.i32();
    if (!r.finish())
        return false;
    core.counters().drawable_flushes++;
    return true;
}

bool displays_flush(HostCore &core, Reader &r) {
    if (!r.finish())
        return false;
    core.counters().displays_flushes++;
    return true;
}

bool drawable_update(HostCore &core, Reader &r) {
    r.i32();
    read_rect_args(r);
    if (!r.finish())
        return false;
    core.counters().drawable_updates++;
    return true;
}

bool drawable_fill(HostCore &core, Reader &r, Reply &reply) {
    int32_t id = r.i32(), type = r.i32();
    if (!r.finish())
        return false;
    std::string error;
    if (!core.fill(id, type, error))
        reply.refuse(error);
    return true;
}

bool merge_shadow(HostCore &core, Reader &r, Reply &reply) {
    int32_t id = r.i32(), undo = r.i32();
    if (!r.finish())
        return false;
    std::string error;
    if (!core.merge_shadow(id, undo != 0, error))
        reply.refuse(error);
    return true;
}

bool layer_new(HostCore &core, Reader &r, Reply &reply) {
    int32_t image = r.i32();
    std::string name = r.str();
    uint32_t w = r.u32(), h = r.u32();
    int32_t type = r.i32();
    double opacity = r.f64();
    int32_t mode = r.i32();
    if (!r.finish())
        return false;
    std::string error;
    int32_t id = core.create_layer(image, name, w, h, type, opacity, mode, error);
    if (id < 0)
        reply.refuse(error);
    else
        reply.w.i32(id);
    return true;
}

bool image_add_layer(HostCore &core, Reader &r, Reply &reply) {
    int32_t image = r.i32(), layer = r.i32(), position = r.i32();
    if (!r.finish())
        return false;
    std::string error;
    if (!core.add_layer(image, layer, position, error))
        reply.refuse(error);
    return true;
}

// The rectangle's pixels go with the reply, in the memory file that reply.pixels holds.
bool get_rect(HostCore &core, Reader &r, Reply &reply) {
    int32_t id = r.i32();
    bool shadow = r.u8() != 0;
    Rect rc = read_rect_args(r);
    if (!r.finish())
        return false;
    std::string error;
    if (!core.read_rect(id, shadow, rc, reply.pixels, error)) {
        reply.refuse(error);
    } else {
        // The size goes in the reply's bytes and the descriptor beside them. Rows count only for a
        // read that succeeded: a rectangle 100 wide and 64 high adds 64.
        reply.w.u64(reply.pixels.size());
        core.counters().rows_read += rc.h;
    }
    return true;
}

bool progress_init(HostCore &core, Reader &r) {
    std::string message = r.str();
    if (!r.finish())
        return false;
    // Without a sink the message is dropped and the call still succeeds.
    if (core.progress())
        core.progress()->init(message);
    return true;
}

bool progress_update(HostCore &core, Reader &r) {
    double fraction = r.f64();
    if (!r.finish())
        return false;
    if (core.progress())
        core.progress()->update(fraction);
    return true;
}

// Fills reply for one call; false when the frame is malformed.
bool dispatch(HostCore &core, wire::Frame &frame, Reader &r, Reply &reply, PluginBuffers *buffers) {
    switch (static_cast<Kind>(frame.kind)) {
    case Kind::GetData: return get_data(core, r, reply);
    case Kind::GetDataSize: return get_data_size(core, r, reply);
    case Kind::SetData: return set_data(core, r, reply);
    case Kind::DrawableGet: return drawable_get(core, r, reply);
    case Kind::DrawableFlush: return drawable_flush(core, r);
    case Kind::DisplaysFlush: return displays_flush(core, r);
    case Kind::DrawableUpdate: return drawable_update(core, r);
    case Kind::DrawableFill: return drawable_fill(core, r, reply);
    case Kind::DrawableMergeShadow: return merge_shadow(core, r, reply);
    case Kind::LayerNew: return layer_new(core, r, reply);
    case Kind::ImageAddLayer: return image_add_layer(core, r, reply);
    case Kind::GetRect: return get_rect(core, r, reply);
    case Kind::SetRect: return set_rect(core, frame, r, buffers, reply);
    case Kind::ProgressInit: return progress_init(core, r);
    case Kind::ProgressUpdate: return progress_update(core, r);
    // The calls without arguments may fill the reply before finish, since a false result makes
    // serve_call discard it.
    case Kind::Gtkrc: reply.w.str(core.gtkrc_path); return r.finish();
    case Kind::Gamma: reply.w.f64(core.gamma); return r.finish();
    case Kind::InstallCmap: reply.w.i32(core.install_cmap); return r.finish();
    case Kind::ColorCube:
        for (uint8_t c : core.color_cube)
            reply.w.u8(c);
        return r.finish();
    case Kind::CallFailed: return record_call_failed(core, r, reply);
    default: r.refuse("not a call"); return false;
    }
}

} // namespace

// True means that an answer was sent, even if it was a refusal. False comes with error set, after
// a malformed frame, a failed send or, when for_memory is given, a shortage of memory, which also
// sets *for_memory.
bool serve_call(HostCore &core, wire::Frame &frame, int sock, std::string &error,
                PluginBuffers *buffers, bool *for_memory) {
    Reply reply;
    // Only SetRect may carry a descriptor.
    if (frame.fd.valid() && frame.kind != uint32_t(Kind::SetRect)) {
        error = std::string("plug-in attached a descriptor to a ") + wire::kind_name(frame.kind) +
                " frame";
        return false;
    }
    errno = 0;
    bool well_formed = true;
    // The reader is made outside the try block because its in_brackets is still needed for the
    // message about a malformed frame.
    Reader r(frame.payload);
    try {
        well_formed = dispatch(core, frame, r, reply, buffers);
    } catch (const std::bad_alloc &) {
        // A half-filled reply is thrown away first. errno is set by hand because refuse reads it,
        // and well_formed is still true, so this goes on as a refusal.
        reply = Reply();
        errno = ENOMEM;
        reply.refuse("not enough memory");
    }
    if (!well_formed) {
        error = std::string("plug-in sent a malformed ") + wire::kind_name(frame.kind) + " frame" +
                r.in_brackets();
        return false;
    }
    // A caller that passes for_memory wants the run ended here, without an answer. The shortage is
    // either the host's own or one the plug-in reported; the latter was already recorded by
    // record_call_failed, so only the former is recorded below.
    if (for_memory != nullptr && ((reply.refused && reply.out_of_memory) ||
                                  (!reply.refused && reply.plugin_out_of_memory))) {
        if (reply.refused)
            core.record_refusal({call_name(frame.kind), reply.why, true});
        *for_memory = true;
        error = "not enough memory for " + std::string(call_name(frame.kind));
        return false;
    }
    if (reply.refused) {
        core.record_refusal({call_name(frame.kind), reply.why, reply.out_of_memory});
        // A new writer is used, as reply.w may already hold part of a normal answer.
        Writer w;
        w.str(reply.why);
        return wire::send_frame(sock, Kind::ErrorReply, w, error);
    }
    return wire::send_frame(sock, Kind::Reply, reply.w, reply.pixels ? reply.pixels.fd() : -1,
                            error);
}

void PluginBuffers::reset() {
    std::map<uint32_t, Entry> old; // unmapped once the lock is let go
    std::lock_guard<std::mutex> hold(lock_);
    old.swap(entries_);
    // Tags carry the connection number, so a buffer from the previous connection that comes back
    // later no longer matches in give_back, even if its id is in use again. The spares are left
    // alone.
    connection_++;
    last_id_ = 0;
}

bool PluginBuffers::drop(uint32_t id, std::string &why) {
    if (id == 0)
        return true;
    // Declared before the lock, so it is destroyed after the lock is released and the unmapping
    // does not hold up other threads. If the host still holds the buffer, the entry's pixels are
    // empty, and give_back later finds no entry and lets the buffer go.
    SharedBuffer gone;
    std::lock_guard<std::mutex> hold(lock_);
    auto it = entries_.find(id);
    if (it == entries_.end()) {
        why = "the plug-in let go of buffer " + std::to_string(id) + ", which it did not keep";
        return false;
    }
    gone = std::move(it->second.pixels);
    entries_.erase(it);
    return true;
}

bool PluginBuffers::adopt(uint32_t id, std::string &why) {
    std::lock_guard<std::mutex> hold(lock_);
    // Numbers must rise but may skip: after 7, both 8 and 12 are taken, while 7 and 3 are refused.
    // A dropped number thus cannot return within the connection.
    if (id <= last_id_) {
        why = "the plug-in numbered a new buffer " + std::to_string(id) + ", after " +
              std::to_string(last_id_);
        return false;
    }
    last_id_ = id;
    entries_[id] = Entry{};
    return true;
}

uint64_t PluginBuffers::tag(uint32_t id) {
    std::lock_guard<std::mutex> hold(lock_);
    // The connection fills the upper 32 bits and the id the lower: connection 2 and buffer 5 give
    // 8589934597.
    return uint64_t(connection_) << 32 | id;
}

SharedBuffer PluginBuffers::reuse(uint32_t id, std::string &why) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.state != State::Released) {
        why = "the plug-in wrote into buffer " + std::to_string(id) + ", which " +
              (it == entries_.end() ? "it does not keep" : "the host still holds");
        return SharedBuffer();
    }
    // The buffer moves out and the state changes under the same lock, so a second write into this
    // number is refused until the buffer has been given back and released again.
    it->second.state = State::Held;
    return std::move(it->second.pixels);
}

void PluginBuffers::give_back(SharedBuffer pixels) {
    SharedBuffer gone;
    std::lock_guard<std::mutex> hold(lock_);
    // The cast keeps the lower half of the tag, which is the id. An empty buffer, an old
    // connection, a dropped id or an entry not in Held all end in gone, unmapped after the lock.
    auto it = entries_.find(uint32_t(pixels.tag()));
    if (!pixels || pixels.tag() >> 32 != connection_ || it == entries_.end() ||
        it->second.state != State::Held) {
        gone = std::move(pixels);
        return;
    }
    // Not yet Released: the plug-in may write into the buffer again only after take_released has
    // listed its number.
    it->second.state = State::GivenBack;
    it->second.pixels = std::move(pixels);
}

SharedBuffer PluginBuffers::take_spare(size_t size) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = spares_.begin(); it != spares_.end(); ++it)
        if (it->size() == size) {
            SharedBuffer b = std::move(*it);
            spares_.erase(it);
            return b;
        }
    return SharedBuffer();
}

void PluginBuffers::give_spare(SharedBuffer pixels) {
    constexpr size_t SPARES = 2;
    SharedBuffer gone;
    std::lock_guard<std::mutex> hold(lock_);
    if (!pixels)
        return;
    // With A and B stored, giving C unmaps A and leaves B and C, in order of age.
    if (spares_.size() == SPARES) {
        gone = std::move(spares_.front()); // the oldest, unmapped once the lock is let go
        spares_.erase(spares_.begin());
    }
    spares_.push_back(std::move(pixels));
}

// Only layers whose pixels carry a tag are returned. This has to be the last use of the core,
// which take_reusable leaves fit only to be destroyed; an empty result from it is harmless, as
// give_back ignores it.
void give_back_written(HostCore &core, int32_t image, PluginBuffers &buffers) {
    if (const Image *im = core.image(image); im != nullptr)
        for (int32_t id : im->layers)
            if (const Layer *l = core.layer(id); l != nullptr && l->pixels.tag() != 0)
                buffers.give_back(core.take_reusable(l->pixels.data()));
}

std::vector<uint32_t> PluginBuffers::take_released() {
    std::vector<uint32_t> ids;
    std::lock_guard<std::mutex> hold(lock_);
    for (auto &[id, e] : entries_)
        if (e.state == State::GivenBack) {
            // Each return is listed once, in rising order of number, so the caller must pass the
            // list on to the plug-in: a second call does not repeat it.
            e.state = State::Released;
            ids.push_back(id);
        }
    return ids;
}

} // namespace vesk::host
