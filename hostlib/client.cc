// The plug-in side of the host connection: one request per gimp_* call (gimp_main is in
// entry.cc, the pixel-region calls in pixel_regions.cc).
//
// A plug-in process has one host connection, so it is process-wide state; what the calls learn
// of the host during a run is forgotten before the next (reset_run_state). When the host breaks
// the protocol (a malformed, truncated or unexpected frame) the plug-in cannot go on: it says
// why on stderr and exits with status 1. A call that the host refuses, or that fails here, is
// counted (gimp_refused_calls) and the plug-in goes on.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostlib/client_state.h"
#include "hostlib/host.h"
#include "hostlib/limits.h"
#include "hostlib/protocol.h"
#include "hostlib/wire.h"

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

using vesk::client::accepted;
using vesk::client::call;
using vesk::client::checked;
using vesk::client::connected;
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

} // namespace

void vesk::client::reset_run_state() {
    drawables.clear();
    refused_calls = 0;
    record_sizes.clear();
}

namespace {

// A call that did not get done: said once on stderr and counted, for gimp_refused_calls.
void refused(const std::string &message) {
    refused_calls++;
    std::fprintf(stderr, "%s: %s\n", program.c_str(), message.c_str());
}
void refused(Kind kind, const std::string &why) {
    refused(std::string(kind_name(uint32_t(kind))) + " failed: " + why);
}

} // namespace

Frame vesk::client::call(Kind kind, const Writer &w, int fd) {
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

bool vesk::client::connected() {
    return host_sock >= 0;
}

void vesk::client::failed_here(Kind kind, const std::string &why, int err) {
    Writer w;
    w.u32(uint32_t(kind)).i32(err).str(why);
    // The host first: for lack of memory it ends the plug-in, and says so itself.
    Frame reply = call(Kind::CallFailed, w);
    if (reply.kind != uint32_t(Kind::Reply) || !reply.payload.empty())
        fail("malformed reply to call failed");
    refused(kind, why);
}

bool vesk::client::accepted(const Frame &reply, Kind kind) {
    if (reply.kind == uint32_t(Kind::Reply))
        return true;
    Reader r(reply.payload);
    refused(std::string("the host refused ") + kind_name(uint32_t(kind)) + ": " + r.str());
    return false;
}

namespace {

// A call whose reply carries nothing.
void simple_call(Kind kind, const Writer &w) {
    if (!connected())
        return;
    Frame reply = call(kind, w);
    accepted(reply, kind);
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
