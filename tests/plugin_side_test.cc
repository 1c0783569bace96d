// The plug-in's side of the connection, in this process, against a fake host on the other end
// of a socket pair: the host library's calls and the image pass when the host answers oddly or
// refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "hostlib/client_state.h"
#include "hostlib/host.h"
#include "hostlib/shared_buffer.h"
#include "hostlib/wire.h"
#include "plugin/vesk.h"

// The host library's entry refers to one; gimp_main is never called here.
GPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, nullptr, nullptr};

namespace {

using namespace vesk;
using wire::Frame;
using wire::Kind;
using wire::Reader;
using wire::Writer;

struct Answer {
    bool refuse = false;
    Writer payload;
    SharedBuffer pixels; // sent with the reply when there are any
};
using Serve = std::function<Answer(const Frame &)>;

// The host's end, served by its own thread: each call gets serve's answer. The host library
// talks to it as to its host until calls() or the destructor ends the connection.
class FakeHost {
  public:
    explicit FakeHost(Serve serve) : serve_(std::move(serve)) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        host_ = UniqueFd(fds[0]);
        plugin_ = UniqueFd(fds[1]);
        client::host_sock = plugin_.get();
        thread_ = std::thread([this] { serve_calls(); });
    }
    ~FakeHost() { stop(); }

    // Ends the connection and gives the kinds of the calls that came, in order.
    std::vector<Kind> calls() {
        stop();
        return calls_;
    }

  private:
    void stop() {
        if (!thread_.joinable())
            return;
        client::host_sock = -1;
        plugin_.reset();
        thread_.join();
    }
    void serve_calls() {
        for (;;) {
            Frame call;
            std::string error;
            if (wire::recv_frame(host_.get(), call, -1, error) != wire::RecvStatus::Ok)
                return;
            calls_.push_back(Kind(call.kind));
            Answer a = serve_(call);
            bool sent = a.refuse ? wire::send_frame(host_.get(), Kind::ErrorReply,
                                                    Writer().str("refused by the test"), error)
                                 : wire::send_frame(host_.get(), Kind::Reply, a.payload,
                                                    a.pixels ? a.pixels.fd() : -1, error);
            if (!sent)
                return;
        }
    }

    Serve serve_;
    UniqueFd host_, plugin_;
    std::thread thread_;
    std::vector<Kind> calls_;
};

Answer reply(Writer w = Writer()) {
    Answer a;
    a.payload = std::move(w);
    return a;
}

Answer refusal() {
    Answer a;
    a.refuse = true;
    return a;
}

// ---- Stored records ------------------------------------------------------------------------

// The caller sizes its buffer by what it was told (or by what it stored): no reply may write
// past that, and a reply that would is refused with the buffer as it was.
TEST(PluginSideData, CopiesNoMoreThanTheCallerWasToldOf) {
    enum Told { ASKED, SET, NOTHING };
    struct Case {
        const char *what;
        Told told;
        uint32_t announced; // what the host says the size is, when asked
        size_t sent;        // bytes in the host's reply
        size_t copied;
        bool refused;
    };
    const Case cases[] = {
        {"as announced", ASKED, 20, 20, 20, false},
        {"longer than announced", ASKED, 20, 40, 0, true},
        {"longer, the size never asked", NOTHING, 20, 40, 0, true},
        {"longer than the caller stored", SET, 99, 40, 0, true},
        {"as the caller stored", SET, 99, 20, 20, false},
        {"shorter than announced", ASKED, 20, 12, 12, false},
        {"nothing stored", ASKED, 0, 8, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost host([&c](const Frame &call) {
            if (call.kind == uint32_t(Kind::GetDataSize))
                return reply(Writer().u32(c.announced));
            if (call.kind == uint32_t(Kind::GetData)) {
                std::vector<uint8_t> bytes(c.sent, 0x11);
                return reply(Writer().u8(1).bytes(bytes.data(), bytes.size()));
            }
            return reply();
        });
        const std::string key = c.what; // sizes are remembered per key
        if (c.told == ASKED) {
            EXPECT_EQ(gimp_get_data_size(key.c_str()), c.announced);
        } else if (c.told == SET) {
            std::vector<uint8_t> record(20, 0x22);
            gimp_set_data(key.c_str(), record.data(), record.size());
        }
        const unsigned refusals = gimp_refused_calls();
        std::vector<uint8_t> buffer(64, 0xaa);
        gimp_get_data(key.c_str(), buffer.data());
        std::vector<uint8_t> expected(64, 0xaa);
        std::fill_n(expected.begin(), c.copied, 0x11);
        EXPECT_EQ(buffer, expected);
        EXPECT_EQ(gimp_refused_calls() - refusals, c.refused ? 1u : 0u);
    }
}

// ---- Refused calls and the image pass ------------------------------------------------------

constexpr int32_t kImage = 1, kSource = 7, kLayer = 8;
constexpr uint32_t kWidth = 5, kHeight = 2;

// A host holding one image whose drawable is kWidth x kHeight of unsafe red, which makes
// layer kLayer when asked (of layer_bpp bytes per pixel), and refuses the calls that refuse
// picks out.
Serve pass_host(uint32_t bpp, std::function<bool(const Frame &)> refuse, uint32_t layer_bpp = 4) {
    return [=](const Frame &call) {
        if (refuse(call))
            return refusal();
        Reader r(call.payload);
        switch (Kind(call.kind)) {
        case Kind::DrawableGet: {
            int32_t id = r.i32();
            if (id != kSource && id != kLayer)
                return refusal();
            return reply(Writer().u32(kWidth).u32(kHeight).u32(id == kSource ? bpp : layer_bpp));
        }
        case Kind::LayerNew: return reply(Writer().i32(kLayer));
        case Kind::GetRect: {
            const size_t size = size_t(kWidth) * kHeight * bpp;
            Answer a = reply(Writer().u64(size));
            std::string error;
            a.pixels = SharedBuffer::create(size, error);
            for (size_t i = 0; i < size; i += bpp)
                a.pixels.data()[i] = 255;
            return a;
        }
        default: return reply();
        }
    };
}

bool nothing(const Frame &) {
    return false;
}

std::function<bool(const Frame &)> kind_is(Kind kind) {
    return [kind](const Frame &call) { return call.kind == uint32_t(kind); };
}

std::function<bool(const Frame &)> layer_query() {
    return [](const Frame &call) {
        Reader r(call.payload);
        return call.kind == uint32_t(Kind::DrawableGet) && r.i32() == kLayer;
    };
}

TEST(PluginSidePass, ARefusedCallFailsThePassAndWhatFollowsIsNotWritten) {
    struct Case {
        const char *what;
        int new_layer;
        std::function<bool(const Frame &)> refuse;
        std::vector<Kind> never; // calls that must not follow the refusal
        uint32_t layer_bpp = 4;
    };
    const std::vector<Kind> writes = {Kind::SetRect, Kind::DrawableMergeShadow,
                                      Kind::DrawableUpdate};
    const Case cases[] = {
        {"reading the drawable, in place", 0, kind_is(Kind::GetRect), writes},
        {"reading the drawable, new layer", 1, kind_is(Kind::GetRect), writes},
        {"making the layer", 1, kind_is(Kind::LayerNew), {Kind::GetRect, Kind::ImageAddLayer}},
        {"describing the layer", 1, layer_query(), {Kind::GetRect, Kind::SetRect}},
        {"a layer of the wrong shape", 1, nothing, {Kind::GetRect, Kind::SetRect}, 3},
        {"filling the layer", 1, kind_is(Kind::DrawableFill), {Kind::GetRect, Kind::SetRect}},
        {"adding the layer", 1, kind_is(Kind::ImageAddLayer), {Kind::GetRect, Kind::SetRect}},
        {"writing the result, in place", 0, kind_is(Kind::SetRect), {Kind::DrawableMergeShadow}},
        {"writing the result, new layer", 1, kind_is(Kind::SetRect), {Kind::DrawableUpdate}},
        {"merging the shadow", 0, kind_is(Kind::DrawableMergeShadow), {}},
        {"a progress update", 0, kind_is(Kind::ProgressUpdate), {}},
    };
    for (int bpp : {3, 4})
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << bpp << " bytes per pixel");
            FakeHost host(pass_host(bpp, c.refuse, c.layer_bpp));
            ScanArgs args = {kImage, kSource, STANDARD_NTSC, ACTION_REDUCE_LUMINANCE, c.new_layer};
            EXPECT_EQ(scan_image(&args), -1);
            std::vector<Kind> calls = host.calls();
            for (Kind k : c.never)
                EXPECT_EQ(std::count(calls.begin(), calls.end(), k), 0)
                    << wire::kind_name(uint32_t(k)) << " came after the refusal";
        }
}

// Pixels the plug-in cannot use (here a memory file whose size anyone could change) fail the
// call on its side: counted, and told to the host with the call and why, before the pass ends.
TEST(PluginSidePass, ACallThatFailsHereIsToldToTheHost) {
    std::vector<Frame> reports;
    Serve host_side = pass_host(3, nothing);
    FakeHost host([&](const Frame &call) {
        if (call.kind == uint32_t(Kind::CallFailed)) {
            Frame copy;
            copy.kind = call.kind;
            copy.payload = call.payload;
            reports.push_back(std::move(copy));
            return reply();
        }
        if (call.kind != uint32_t(Kind::GetRect))
            return host_side(call);
        const size_t size = size_t(kWidth) * kHeight * 3;
        Answer a = reply(Writer().u64(size));
        UniqueFd unsealed(::memfd_create("unsealed", MFD_CLOEXEC));
        EXPECT_EQ(::ftruncate(unsealed.get(), off_t(size)), 0);
        std::string error;
        a.pixels = SharedBuffer::adopt(std::move(unsealed), size, error);
        return a;
    });
    ScanArgs args = {kImage, kSource, STANDARD_NTSC, ACTION_REDUCE_LUMINANCE, 0};
    const unsigned refusals = gimp_refused_calls();
    EXPECT_EQ(scan_image(&args), -1);
    EXPECT_EQ(gimp_refused_calls() - refusals, 1u);
    std::vector<Kind> calls = host.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), Kind::SetRect), 0);
    ASSERT_EQ(reports.size(), 1u);
    Reader r(reports[0].payload);
    EXPECT_EQ(r.u32(), uint32_t(Kind::GetRect));
    EXPECT_EQ(r.i32(), EINVAL);
    EXPECT_EQ(r.str(), "shared pixels arrived without a fixed size");
    EXPECT_TRUE(r.finish());
}

// The same host refusing nothing: the pass completes, writes once and merges in place.
TEST(PluginSidePass, CompletesWhenNothingIsRefused) {
    for (int new_layer : {0, 1}) {
        FakeHost host(pass_host(3, nothing));
        ScanArgs args = {kImage, kSource, STANDARD_NTSC, ACTION_REDUCE_LUMINANCE, new_layer};
        const unsigned refusals = gimp_refused_calls();
        EXPECT_EQ(scan_image(&args), 0);
        EXPECT_EQ(gimp_refused_calls(), refusals);
        std::vector<Kind> calls = host.calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), Kind::SetRect), 1);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), Kind::DrawableMergeShadow),
                  new_layer ? 0 : 1);
    }
}

// ---- Kept result buffers -------------------------------------------------------------------

// What the host saw of one written rectangle: the buffer it came in (a new file or a kept one,
// by number), the kept one the plug-in let go of, and the bytes as the host reads them.
struct Written {
    bool new_file = false;
    uint32_t kept = 0, dropped = 0;
    std::vector<uint8_t> bytes;
};

// A host that keeps its mapping of every numbered buffer, as the host does, and reads a kept
// buffer that the plug-in names through that mapping.
class KeepingHost {
  public:
    KeepingHost()
        : host_([this](const Frame &call) {
              if (call.kind == uint32_t(Kind::SetRect))
                  seen_.push_back(take(call));
              return reply();
          }) {}
    std::vector<Written> seen() {
        host_.calls();
        return seen_;
    }

  private:
    Written take(const Frame &call) {
        Reader r(call.payload);
        r.i32();
        r.u8();
        for (int i = 0; i < 4; i++)
            r.i32();
        Written w;
        const int32_t width = 4, height = 2; // every rectangle below
        w.kept = r.u32();
        w.dropped = r.u32();
        EXPECT_TRUE(r.finish());
        w.new_file = call.fd.valid();
        const size_t size = size_t(width) * height * 3;
        if (w.new_file) {
            std::string error;
            SharedBuffer b = SharedBuffer::adopt(
                UniqueFd(::fcntl(call.fd.get(), F_DUPFD_CLOEXEC, 0)), size, error, true);
            EXPECT_TRUE(b) << error;
            w.bytes.assign(b.data(), b.data() + b.size());
            if (w.kept != 0)
                mapped_[w.kept] = std::move(b);
        } else if (mapped_.count(w.kept) != 0) {
            const SharedBuffer &b = mapped_[w.kept];
            w.bytes.assign(b.data(), b.data() + b.size());
        }
        return w;
    }
    std::map<uint32_t, SharedBuffer> mapped_;
    std::vector<Written> seen_;
    FakeHost host_; // last: its thread ends before the rest goes
};

void let_go(std::vector<uint32_t> ids) {
    Writer w;
    w.u32(uint32_t(ids.size()));
    for (uint32_t id : ids)
        w.u32(id);
    Reader r(w.data());
    client::take_released_buffers(r);
    EXPECT_TRUE(r.finish()) << r.why();
}

// A rectangle goes into a new memory file, which the plug-in keeps and numbers; once the host
// lets it go, the next rectangle of that size is copied into it and named instead, and the host
// reads that rectangle's bytes through the mapping it kept. A few are kept: one beyond them,
// while the host holds them all, lets the oldest go, and says so.
TEST(PluginSideBuffers, ARectangleGoesIntoABufferTheHostLetGo) {
    client::forget_kept_buffers();
    GDrawable d{7, 4, 2, 3};
    GPixelRgn rgn;
    gimp_pixel_rgn_init(&rgn, &d, 0, 0, 4, 2, 1, 0);
    auto write = [&rgn](uint8_t value) {
        std::vector<uint8_t> px(24, value);
        gimp_pixel_rgn_set_rect(&rgn, px.data(), 0, 0, 4, 2);
    };
    std::vector<Written> seen;
    {
        KeepingHost host;
        write(1);    // buffer 1
        write(2);    // buffer 2: the host still holds 1
        let_go({1}); // the next run request says so
        write(3);    // into 1
        let_go({2});
        for (uint8_t v = 4; v <= 9; v++) // into 2, then 3 to 7: six kept, no more
            write(v);
        seen = host.seen();
    }
    struct Expected {
        bool new_file;
        uint32_t kept, dropped;
        uint8_t value;
    };
    const Expected expected[] = {{true, 1, 0, 1},  {true, 2, 0, 2}, {false, 1, 0, 3},
                                 {false, 2, 0, 4}, {true, 3, 0, 5}, {true, 4, 0, 6},
                                 {true, 5, 0, 7},  {true, 6, 0, 8}, {true, 7, 1, 9}};
    ASSERT_EQ(seen.size(), std::size(expected));
    for (size_t i = 0; i < seen.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].new_file, expected[i].new_file);
        EXPECT_EQ(seen[i].kept, expected[i].kept);
        EXPECT_EQ(seen[i].dropped, expected[i].dropped);
        EXPECT_EQ(seen[i].bytes, std::vector<uint8_t>(24, expected[i].value));
    }
}

// A host that lets go of a buffer the plug-in never sent, or of one twice, or of more than it
// can hold, breaks the protocol: the run request is refused, saying why.
TEST(PluginSideBuffers, AHostThatLetsGoOfWhatItDoesNotHoldIsRefused) {
    client::forget_kept_buffers();
    GDrawable d{7, 4, 2, 3};
    GPixelRgn rgn;
    gimp_pixel_rgn_init(&rgn, &d, 0, 0, 4, 2, 1, 0);
    {
        KeepingHost host;
        std::vector<uint8_t> px(24, 5);
        gimp_pixel_rgn_set_rect(&rgn, px.data(), 0, 0, 4, 2); // buffer 1, with the host
        host.seen();
    }
    const struct {
        const char *what;
        std::vector<uint32_t> ids;
        uint32_t count; // as announced
        std::string why;
    } cases[] = {
        {"never sent", {4}, 1, "the host let go of buffer 4, which it does not hold"},
        {"twice", {1, 1}, 2, "the host let go of buffer 1, which it does not hold"},
        {"more than are kept", {}, 7, "7 buffers let go, over the limit of 6"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Writer w;
        w.u32(c.count);
        for (uint32_t id : c.ids)
            w.u32(id);
        Reader r(w.data());
        client::take_released_buffers(r);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.why(), c.why);
    }
}

} // namespace

// ---- Host files read again -----------------------------------------------------------------

// A host that reuses its buffers lends the same memory files again, each time with other
// pixels, and files come and go among them: every read gives what the file holds when it is
// lent, whichever files came before. Files of another size hold the same pixels at the start.
TEST(PluginSideBuffers, AFileLentAgainIsReadWithWhatItHoldsNow) {
    client::forget_kept_buffers();
    std::string error;
    std::vector<SharedBuffer> files;
    for (size_t size : {24u, 24u, 24u, 24u, 24u, 24u, 24u, 24u, 48u}) {
        files.push_back(SharedBuffer::create(size, error));
        ASSERT_TRUE(files.back()) << error;
    }
    // Which file each read gets, and the rectangle's height (2, or 4 for the larger file).
    const struct {
        size_t file;
        int height;
    } reads[] = {{0, 2}, {1, 2}, {0, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 2}, {7, 2}, {0, 2},
                 {1, 2}, {8, 4}, {1, 2}, {8, 4}, {0, 2}, {0, 2}, {4, 2}, {7, 2}, {2, 2}};
    size_t next = 0;
    FakeHost host([&](const Frame &call) {
        if (call.kind != uint32_t(Kind::GetRect))
            return reply();
        SharedBuffer &f = files[reads[next].file];
        for (size_t i = 0; i < f.size(); i++) // what the host writes before it lends the file
            f.data()[i] = uint8_t(next * 16 + i);
        Answer a = reply(Writer().u64(f.size()));
        a.pixels = SharedBuffer::adopt(UniqueFd(::fcntl(f.fd(), F_DUPFD_CLOEXEC, 0)), f.size(),
                                       error, true);
        next++;
        return a;
    });
    for (size_t k = 0; k < std::size(reads); k++) {
        SCOPED_TRACE(k);
        GDrawable d{7, 4, uint32_t(reads[k].height), 3};
        GPixelRgn rgn;
        gimp_pixel_rgn_init(&rgn, &d, 0, 0, 4, reads[k].height, 0, 0);
        std::vector<uint8_t> got(size_t(12) * size_t(reads[k].height), 0), want(got.size());
        for (size_t i = 0; i < want.size(); i++)
            want[i] = uint8_t(k * 16 + i);
        const unsigned refused = gimp_refused_calls();
        gimp_pixel_rgn_get_rect(&rgn, got.data(), 0, 0, 4, reads[k].height);
        EXPECT_EQ(gimp_refused_calls(), refused);
        EXPECT_EQ(got, want);
    }
    host.calls();
    client::forget_kept_buffers();
}
