// Frames between the host and a plug-in over a Unix stream socket.
//
// A frame is an 8-byte header (kind, payload length; both little-endian 32-bit) and the
// payload. A frame may carry one descriptor (a memory file of pixels), attached to its header.
// Every field is read through Reader, which refuses to read past the payload; a frame whose
// length exceeds limits::MAX_FRAME is refused before anything is allocated for it.
#ifndef VESK_HOSTLIB_WIRE_H
#define VESK_HOSTLIB_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hostlib/limits.h"
#include "hostlib/unique_fd.h"

namespace vesk::wire {

enum class Kind : uint32_t {
    // host -> plug-in
    RunRequest = 1,
    Reply = 2,
    ErrorReply = 3,
    // plug-in -> host
    InstallProcedure = 100,
    RunReturn,
    GetData,
    GetDataSize,
    SetData,
    DrawableGet,
    DrawableFlush,
    DrawableFill,
    DrawableMergeShadow,
    DrawableUpdate,
    DisplaysFlush,
    LayerNew,
    ImageAddLayer,
    GetRect,
    SetRect,
    ProgressInit,
    ProgressUpdate,
    Gtkrc,
    Gamma,
    InstallCmap,
    ColorCube,
    // A call that failed on the plug-in's side (say, pixels it could not map): the call's kind,
    // the errno that says why, and a message. The host counts it against the run, as a call it
    // refused itself, and replies with nothing.
    CallFailed,
    Last = CallFailed,
};

const char *kind_name(uint32_t kind);

class Writer {
  public:
    Writer &u8(uint8_t v);
    Writer &u32(uint32_t v);
    Writer &i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    Writer &u64(uint64_t v);
    Writer &f64(double v);
    Writer &str(std::string_view s);        // length-prefixed
    Writer &bytes(const void *p, size_t n); // length-prefixed
    const std::vector<uint8_t> &data() const { return buf_; }

  private:
    std::vector<uint8_t> buf_;
};

// Reads fields in order; any read past the end, or of a field over its limit, marks the reader
// failed and returns zero values from then on. Check ok() (or finish()) before using results;
// why() then says what was wrong, for the message that ends the connection.
class Reader {
  public:
    Reader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    explicit Reader(const std::vector<uint8_t> &v) : Reader(v.data(), v.size()) {}

    uint8_t u8();
    uint32_t u32();
    int32_t i32() { return static_cast<int32_t>(u32()); }
    uint64_t u64();
    double f64();
    std::string str(uint32_t max = limits::MAX_STRING);
    std::vector<uint8_t> bytes(uint32_t max = limits::MAX_FRAME);
    // Marks the reader failed when v exceeds max, and returns ok(). what names the field and
    // its unit for why(), as in "a table of %u entries".
    bool limit(uint32_t v, uint32_t max, const char *what = "a table of %u entries");

    bool ok() const { return ok_; }
    // True when every field was read and nothing is left over.
    bool finish() const { return ok_ && pos_ == n_; }
    // Marks the reader failed for a field whose value is wrong; why says how.
    void refuse(std::string why);
    // What made the reader fail: a field over its limit, the payload cut short, or bytes left
    // over; "" while it has not failed.
    std::string why() const;
    // The same as " (why)", for the end of a message, or "".
    std::string in_brackets() const;

  private:
    const uint8_t *take(size_t k);
    const uint8_t *p_;
    size_t n_;
    size_t pos_ = 0;
    bool ok_ = true;
    std::string refused_; // the field over its limit or wrong, when that is what failed
};

struct Frame {
    uint32_t kind = 0;
    std::vector<uint8_t> payload;
    UniqueFd fd; // at most one descriptor rides on a frame
};

// Sends one frame; false with error set when the peer is gone or the socket fails.
bool send_frame(int sock, Kind kind, const Writer &w, int fd, std::string &error);
inline bool send_frame(int sock, Kind kind, const Writer &w, std::string &error) {
    return send_frame(sock, kind, w, -1, error);
}

enum class RecvStatus { Ok, Closed, TimedOut, Error };

// Receives one whole frame. timeout_ms < 0 waits for ever; the timeout applies to the frame as
// a whole. Closed means the peer hung up cleanly between frames.
RecvStatus recv_frame(int sock, Frame &frame, int timeout_ms, std::string &error);

} // namespace vesk::wire

#endif
