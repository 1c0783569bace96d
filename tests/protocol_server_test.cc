// The host's answers to single call frames, over a socket pair: the limits on what a plug-in
// may hand the host, each where it enters, and the calls that a plug-in reports failed on its
// own side.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host/core/host_core.h"
#include "host/core/protocol_server.h"
#include "hostlib/host.h"
#include "hostlib/limits.h"
#include "hostlib/protocol.h"
#include "hostlib/wire.h"

namespace {

using namespace vesk;
using host::HostCore;
using wire::Frame;
using wire::Kind;
using wire::Writer;

// What the host did with one frame: whether the connection goes on, the kind of its reply and
// the message of an error reply, or the error that ends the connection.
struct Served {
    bool goes_on = false;
    uint32_t reply = 0;
    std::string message;
};

Served serve(HostCore &core, Kind kind, const Writer &w) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd host(fds[0]), plugin(fds[1]);
    Frame frame;
    frame.kind = uint32_t(kind);
    frame.payload = w.data();
    Served s;
    s.goes_on = host::serve_call(core, frame, host.get(), s.message);
    if (!s.goes_on)
        return s;
    Frame reply;
    std::string error;
    EXPECT_EQ(wire::recv_frame(plugin.get(), reply, 5000, error), wire::RecvStatus::Ok) << error;
    s.reply = reply.kind;
    if (reply.kind == uint32_t(Kind::ErrorReply)) {
        wire::Reader r(reply.payload);
        s.message = r.str();
    }
    return s;
}

struct CoreWithImage {
    HostCore core;
    int32_t image = core.create_image(4, 4);
};

std::string text(size_t n) {
    return std::string(n, 'x');
}

// Each limit just under (accepted) and just over (refused, saying so), where a plug-in's data
// reaches the host.
TEST(ProtocolServerLimits, EachLimitWhereTheDataEnters) {
    using limits::MAX_LAYER_PIXELS;
    using limits::MAX_STORED_VALUE;
    using limits::MAX_STRING;
    const uint32_t side = 1u << 14; // side * side is the layer limit
    static_assert(uint64_t(side) * side == MAX_LAYER_PIXELS);
    struct Case {
        const char *what;
        Kind kind;
        std::function<Writer(CoreWithImage &)> frame;
        bool goes_on;
        uint32_t reply; // when it goes on
        std::string message;
    };
    auto progress = [](size_t n) { return [n](CoreWithImage &) { return Writer().str(text(n)); }; };
    auto stored = [](size_t n) {
        return [n](CoreWithImage &) {
            std::vector<uint8_t> v(n, 7);
            return std::move(Writer().str("key").bytes(v.data(), v.size()));
        };
    };
    auto layer = [](uint32_t w, uint32_t h) {
        return [w, h](CoreWithImage &c) {
            Writer out;
            out.i32(c.image).str("big").u32(w).u32(h).i32(GRAY_IMAGE).f64(100).i32(NORMAL_MODE);
            return out;
        };
    };
    const Case cases[] = {
        {"a string at the limit", Kind::ProgressInit, progress(MAX_STRING), true,
         uint32_t(Kind::Reply), ""},
        {"a string over it", Kind::ProgressInit, progress(MAX_STRING + 1), false, 0,
         "plug-in sent a malformed progress init frame (a string of 65537 bytes, over the limit "
         "of 65536)"},
        {"a stored value at the limit", Kind::SetData, stored(MAX_STORED_VALUE), true,
         uint32_t(Kind::Reply), ""},
        {"a stored value over it", Kind::SetData, stored(MAX_STORED_VALUE + 1), true,
         uint32_t(Kind::ErrorReply),
         "a stored value of 65537 bytes is more than the 65536 bytes the data store keeps"},
        {"a layer at the limit", Kind::LayerNew, layer(side, side), true, uint32_t(Kind::Reply),
         ""},
        {"a layer over it", Kind::LayerNew, layer(side, side + 1), true, uint32_t(Kind::ErrorReply),
         "layer size 16384 x 16385 is out of range (more than 268435456 pixels)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CoreWithImage f;
        Served s = serve(f.core, c.kind, c.frame(f));
        EXPECT_EQ(s.goes_on, c.goes_on) << s.message;
        EXPECT_EQ(s.reply, c.reply);
        EXPECT_EQ(s.message, c.message);
        const std::vector<host::Refusal> refusals = f.core.take_refusals();
        EXPECT_EQ(refusals.size(), c.reply == uint32_t(Kind::ErrorReply) ? 1u : 0u);
    }
}

// Tables (the run request, the run's return values, a registration) share one decoder.
TEST(ProtocolServerLimits, TablesOfValuesAndDefinitions) {
    for (uint32_t n : {limits::MAX_TABLE, limits::MAX_TABLE + 1}) {
        SCOPED_TRACE(n);
        const bool fits = n <= limits::MAX_TABLE;
        const std::string over = " (a table of 257 entries, over the limit of 256)";
        Writer values;
        values.u32(n);
        for (uint32_t i = 0; i < n; i++)
            values.i32(PARAM_INT32).i32(int32_t(i));
        wire::Reader rv(values.data());
        std::vector<protocol::Value> read;
        EXPECT_EQ(protocol::read_values(rv, read) && rv.finish(), fits);
        EXPECT_EQ(rv.in_brackets(), fits ? "" : over);

        protocol::ProcedureDefinition p;
        p.name = "many";
        p.params.assign(n, protocol::ParamDefinition{PARAM_INT32, "p", "a parameter"});
        Writer def;
        protocol::write_procedure(def, p);
        wire::Reader rd(def.data());
        protocol::ProcedureDefinition back;
        EXPECT_EQ(protocol::read_procedure(rd, back) && rd.finish(), fits);
        EXPECT_EQ(rd.in_brackets(), fits ? "" : over);
    }
}

// A frame's payload: the limit is taken whole, one byte more is refused before it is read.
TEST(ProtocolServerLimits, FramesAtAndOverTheLimit) {
    for (uint32_t n : {limits::MAX_FRAME, limits::MAX_FRAME + 1}) {
        SCOPED_TRACE(n);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        UniqueFd a(fds[0]), b(fds[1]);
        std::vector<uint8_t> bytes(n - 4, 1); // a length before them
        Writer w;
        w.bytes(bytes.data(), bytes.size());
        std::string send_error;
        bool sent = false;
        std::thread sender([&] {
            sent = wire::send_frame(a.get(), Kind::SetData, w, send_error);
            if (!sent) // what the other end reads instead: the bare header of such a frame
                for (uint32_t v : {uint32_t(Kind::SetData), n}) {
                    uint8_t le[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16),
                                     uint8_t(v >> 24)};
                    EXPECT_EQ(::write(a.get(), le, 4), 4);
                }
        });
        Frame frame;
        std::string error;
        wire::RecvStatus s = wire::recv_frame(b.get(), frame, 5000, error);
        sender.join();
        if (n == limits::MAX_FRAME) {
            EXPECT_TRUE(sent) << send_error;
            EXPECT_EQ(s, wire::RecvStatus::Ok) << error;
            EXPECT_EQ(frame.payload.size(), n);
        } else {
            EXPECT_FALSE(sent);
            EXPECT_EQ(send_error, "frame too large to send: set data");
            EXPECT_EQ(s, wire::RecvStatus::Error);
            EXPECT_EQ(error, "peer sent an oversized frame (1048577 bytes, set data)");
        }
    }
}

// ---- Calls that failed in the plug-in ------------------------------------------------------

Writer call_failed(uint32_t kind, int32_t err, const std::string &why) {
    Writer w;
    w.u32(kind).i32(err).str(why);
    return w;
}

TEST(ProtocolServerCallFailed, IsRecordedAsARefusalOfThatCall) {
    struct Case {
        const char *what;
        Writer frame;
        bool out_of_memory;
        std::string call;
    };
    const Case cases[] = {
        {"lack of memory mapping a read", call_failed(uint32_t(Kind::GetRect), ENOMEM, "no room"),
         true, "gimp_pixel_rgn_get_rect"},
        {"lack of memory mapping a write", call_failed(uint32_t(Kind::SetRect), ENOMEM, "no room"),
         true, "gimp_pixel_rgn_set_rect"},
        {"a descriptor it could not use", call_failed(uint32_t(Kind::GetRect), EINVAL, "no room"),
         false, "gimp_pixel_rgn_get_rect"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CoreWithImage f;
        Served s = serve(f.core, Kind::CallFailed, c.frame);
        EXPECT_TRUE(s.goes_on) << s.message;
        EXPECT_EQ(s.reply, uint32_t(Kind::Reply));
        const std::vector<host::Refusal> refusals = f.core.take_refusals();
        ASSERT_EQ(refusals.size(), 1u);
        EXPECT_EQ(refusals[0].call, c.call);
        EXPECT_EQ(refusals[0].why, "in the plug-in: no room");
        EXPECT_EQ(refusals[0].out_of_memory, c.out_of_memory);
    }
}

// A host that ends the plug-in for lack of memory sends it no reply, so that the plug-in has
// nothing to say before it goes; other failures are answered as ever.
TEST(ProtocolServerCallFailed, LackOfMemoryEndsTheRunUnanswered) {
    const struct {
        const char *what;
        int32_t err;
        bool ends;
    } cases[] = {{"lack of memory", ENOMEM, true}, {"another failure", EINVAL, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CoreWithImage f;
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        UniqueFd host_end(fds[0]), plugin(fds[1]);
        Frame frame;
        frame.kind = uint32_t(Kind::CallFailed);
        frame.payload = call_failed(uint32_t(Kind::GetRect), c.err, "no room").data();
        std::string error;
        bool for_memory = false;
        EXPECT_EQ(host::serve_call(f.core, frame, host_end.get(), error, nullptr, &for_memory),
                  !c.ends);
        EXPECT_EQ(for_memory, c.ends);
        Frame reply;
        std::string detail;
        EXPECT_EQ(wire::recv_frame(plugin.get(), reply, c.ends ? 50 : 5000, detail),
                  c.ends ? wire::RecvStatus::TimedOut : wire::RecvStatus::Ok);
        const std::vector<host::Refusal> refusals = f.core.take_refusals();
        ASSERT_EQ(refusals.size(), 1u);
        EXPECT_EQ(refusals[0].out_of_memory, c.ends);
    }
}

TEST(ProtocolServerCallFailed, AMalformedReportEndsTheConnection) {
    Writer trailing = call_failed(uint32_t(Kind::GetRect), ENOMEM, "x");
    trailing.u8(0);
    struct Case {
        const char *what;
        Writer frame;
        const char *detail;
    };
    const Case cases[] = {
        {"a kind that is no call", call_failed(uint32_t(Kind::RunReturn), ENOMEM, "x"),
         "a failed call of kind 101, which is not a call"},
        {"a report of a report", call_failed(uint32_t(Kind::CallFailed), ENOMEM, "x"),
         "a failed call of kind 121, which is not a call"},
        {"a negative errno", call_failed(uint32_t(Kind::GetRect), -1, "x"),
         "a failed call with errno -1"},
        {"an errno out of range", call_failed(uint32_t(Kind::GetRect), 4096, "x"),
         "a failed call with errno 4096"},
        {"a message over the limit",
         call_failed(uint32_t(Kind::GetRect), ENOMEM, text(limits::MAX_STRING + 1)),
         "a string of 65537 bytes, over the limit of 65536"},
        {"bytes after the message", trailing, "bytes left over after the last field"},
        {"cut short", Writer().u32(uint32_t(Kind::GetRect)), "cut short"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CoreWithImage f;
        Served s = serve(f.core, Kind::CallFailed, c.frame);
        EXPECT_FALSE(s.goes_on);
        EXPECT_EQ(s.message,
                  std::string("plug-in sent a malformed call failed frame (") + c.detail + ")");
        EXPECT_TRUE(f.core.take_refusals().empty());
    }
}

// ---- Buffers the plug-in keeps ---------------------------------------------------------------

// A plug-in's view of the connection: the buffers it made, mapped, by number.
struct KeepingPlugin {
    host::PluginBuffers buffers;
    std::map<uint32_t, SharedBuffer> mine;

    // A 4 x 4 RGB image of one layer, in a core of its own, for each write.
    struct Frame1 {
        HostCore core;
        int32_t layer = -1;
        Frame1() {
            std::string error;
            layer = core.create_one_layer_image("Background", 4, 4, RGB_IMAGE, error).layer;
        }
    };

    // Writes value over the layer (a rect of w x h at the corner) in buffer `kept`: a new one
    // when `fresh`, else the one of that number, written again; with `dropped` let go.
    Served write(Frame1 &f, uint32_t kept, bool fresh, uint8_t value, uint32_t dropped = 0,
                 int32_t w = 4, int32_t h = 4) {
        if (fresh) {
            std::string error;
            mine[kept] = SharedBuffer::create(size_t(w) * h * 3, error);
        }
        SharedBuffer &b = mine[kept];
        if (b) // none for a number it never made
            std::memset(b.data(), value, b.size());
        Writer payload;
        payload.i32(f.layer).u8(0).i32(0).i32(0).i32(w).i32(h).u32(kept).u32(dropped);
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        UniqueFd host_end(fds[0]), plugin_end(fds[1]);
        wire::Frame frame;
        frame.kind = uint32_t(Kind::SetRect);
        frame.payload = payload.data();
        if (fresh)
            frame.fd = UniqueFd(::fcntl(b.fd(), F_DUPFD_CLOEXEC, 0));
        Served s;
        s.goes_on = host::serve_call(f.core, frame, host_end.get(), s.message, &buffers);
        if (s.goes_on) {
            wire::Frame reply;
            std::string error;
            EXPECT_EQ(wire::recv_frame(plugin_end.get(), reply, 5000, error), wire::RecvStatus::Ok);
            s.reply = reply.kind;
        }
        return s;
    }
    // What the host does once a frame is done with: gives back the layer's buffer.
    void done_with(Frame1 &f) {
        const uint8_t *p = f.core.layer(f.layer)->pixels.data();
        buffers.give_back(f.core.take_reusable(p));
    }
};

std::vector<uint8_t> layer_bytes(HostCore &core, int32_t id) {
    const host::Layer &l = *core.layer(id);
    return std::vector<uint8_t>(l.pixels.data(), l.pixels.data() + l.pixels.size());
}

// A buffer given back is announced once, written again by the plug-in and then held by the
// host again, in the very mapping it kept: the layer reads the new bytes.
TEST(ProtocolServerBuffers, ABufferGivenBackIsWrittenAgainAndHeldAgain) {
    KeepingPlugin p;
    KeepingPlugin::Frame1 first;
    Served s = p.write(first, 1, true, 10);
    ASSERT_TRUE(s.goes_on) << s.message;
    EXPECT_EQ(s.reply, uint32_t(Kind::Reply));
    EXPECT_EQ(layer_bytes(first.core, first.layer), std::vector<uint8_t>(48, 10));
    const uint8_t *mapped = first.core.layer(first.layer)->pixels.data();
    EXPECT_TRUE(p.buffers.take_released().empty()); // the host holds it
    p.done_with(first);
    EXPECT_EQ(p.buffers.take_released(), std::vector<uint32_t>{1});
    EXPECT_TRUE(p.buffers.take_released().empty()); // announced once

    KeepingPlugin::Frame1 second;
    s = p.write(second, 1, false, 20);
    ASSERT_TRUE(s.goes_on) << s.message;
    EXPECT_EQ(s.reply, uint32_t(Kind::Reply));
    EXPECT_EQ(second.core.layer(second.layer)->pixels.data(), mapped);
    EXPECT_EQ(layer_bytes(second.core, second.layer), std::vector<uint8_t>(48, 20));

    // Another buffer, or one of another connection, ends where it is given back.
    KeepingPlugin::Frame1 other;
    p.buffers.give_back(other.core.take_reusable(other.core.layer(other.layer)->pixels.data()));
    p.buffers.reset();
    p.done_with(second);
    EXPECT_TRUE(p.buffers.take_released().empty());
}

// The host's own buffers kept for later runs: one of the size asked for, the very buffer given,
// and a few of them, the oldest let go first.
TEST(ProtocolServerBuffers, SpareBuffersGoToARunOfTheirSize) {
    host::PluginBuffers buffers;
    std::string error;
    std::vector<const uint8_t *> given;
    for (size_t size : {size_t(100), size_t(200), size_t(300)}) {
        SharedBuffer b = SharedBuffer::create(size, error);
        ASSERT_TRUE(b) << error;
        given.push_back(b.data());
        buffers.give_spare(std::move(b));
    }
    EXPECT_FALSE(buffers.take_spare(100)); // the oldest, let go for the third
    EXPECT_FALSE(buffers.take_spare(150));
    const SharedBuffer b = buffers.take_spare(300);
    ASSERT_TRUE(b);
    EXPECT_EQ(b.data(), given[2]);
    EXPECT_FALSE(buffers.take_spare(300)); // taken once
    EXPECT_EQ(buffers.take_spare(200).data(), given[1]);
}

// A plug-in that names buffers wrongly breaks the protocol, whatever it wrote: the connection
// ends, saying which buffer and why, and the layer keeps its pixels.
TEST(ProtocolServerBuffers, WrongBuffersEndTheConnection) {
    struct Case {
        const char *what;
        std::function<Served(KeepingPlugin &, KeepingPlugin::Frame1 &)> write;
        std::string message;
    };
    // Buffer 1 is made, the host holds it and gives it back; buffer 2 is made and held.
    auto given_back = [](KeepingPlugin &p) {
        KeepingPlugin::Frame1 f;
        EXPECT_TRUE(p.write(f, 1, true, 1).goes_on);
        p.done_with(f);
        p.buffers.take_released();
        KeepingPlugin::Frame1 g;
        EXPECT_TRUE(p.write(g, 2, true, 2).goes_on);
    };
    const std::string malformed = "plug-in sent a malformed set rect frame (";
    const Case cases[] = {
        {"one the host still holds",
         [](KeepingPlugin &p, KeepingPlugin::Frame1 &f) { return p.write(f, 2, false, 9); },
         malformed + "the plug-in wrote into buffer 2, which the host still holds)"},
        {"one it never made",
         [](KeepingPlugin &p, KeepingPlugin::Frame1 &f) { return p.write(f, 7, false, 9); },
         malformed + "the plug-in wrote into buffer 7, which it does not keep)"},
        {"one of another size",
         [](KeepingPlugin &p, KeepingPlugin::Frame1 &f) {
             return p.write(f, 1, false, 9, 0, 2, 2);
         },
         malformed + "buffer 1 holds 48 bytes, not the 12 of the rectangle)"},
        {"a new one numbered as an old one",
         [](KeepingPlugin &p, KeepingPlugin::Frame1 &f) { return p.write(f, 2, true, 9); },
         malformed + "the plug-in numbered a new buffer 2, after 2)"},
        {"letting go of one it never made",
         [](KeepingPlugin &p, KeepingPlugin::Frame1 &f) { return p.write(f, 3, true, 9, 5); },
         malformed + "the plug-in let go of buffer 5, which it did not keep)"},
        {"writing one it lets go of",
         [](KeepingPlugin &p, KeepingPlugin::Frame1 &f) { return p.write(f, 1, false, 9, 1); },
         malformed + "the plug-in wrote into buffer 1, which it does not keep)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        KeepingPlugin p;
        given_back(p);
        KeepingPlugin::Frame1 f;
        const std::vector<uint8_t> before = layer_bytes(f.core, f.layer);
        Served s = c.write(p, f);
        EXPECT_FALSE(s.goes_on);
        EXPECT_EQ(s.message, c.message);
        EXPECT_EQ(layer_bytes(f.core, f.layer), before);
    }
    // Without a record of kept buffers, a connection keeps none.
    KeepingPlugin::Frame1 f;
    Writer payload;
    payload.i32(f.layer).u8(0).i32(0).i32(0).i32(4).i32(4).u32(1).u32(0);
    Served s = serve(f.core, Kind::SetRect, payload);
    EXPECT_FALSE(s.goes_on);
    EXPECT_EQ(s.message, malformed + "a kept buffer, on a connection that keeps none)");
}

} // namespace
