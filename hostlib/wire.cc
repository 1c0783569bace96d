/*
 * Encodes and decodes the fields of a frame and moves whole frames over a stream socket. A Writer
 * gathers the payload, send_frame puts the header before it and repeats until the last byte is
 * gone, and recv_frame reads the header, checks the length and then reads the payload for a Reader
 * to take apart. A stream keeps no message boundaries, so both directions cope with partial
 * transfers. After a failed or timed-out transfer the position within the stream may be lost, so
 * the connection cannot simply be used for the next frame.
 */
#include "hostlib/wire.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace vesk::wire {

// Takes the raw number because a received kind may match no enumerator. There is no default case,
// so compilers that check enum switches can point out a kind without a name.
const char *kind_name(uint32_t kind) {
    switch (static_cast<Kind>(kind)) {
    case Kind::RunRequest: return "run request";
    case Kind::Reply: return "reply";
    case Kind::ErrorReply: return "error reply";
    case Kind::InstallProcedure: return "install procedure";
    case Kind::RunReturn: return "run return";
    case Kind::GetData: return "get data";
    case Kind::GetDataSize: return "get data size";
    case Kind::SetData: return "set data";
    case Kind::DrawableGet: return "drawable get";
    case Kind::DrawableFlush: return "drawable flush";
    case Kind::DrawableFill: return "drawable fill";
    case Kind::DrawableMergeShadow: return "drawable merge shadow";
    case Kind::DrawableUpdate: return "drawable update";
    case Kind::DisplaysFlush: return "displays flush";
    case Kind::LayerNew: return "layer new";
    case Kind::ImageAddLayer: return "image add layer";
    case Kind::GetRect: return "get rect";
    case Kind::SetRect: return "set rect";
    case Kind::ProgressInit: return "progress init";
    case Kind::ProgressUpdate: return "progress update";
    case Kind::Gtkrc: return "gtkrc";
    case Kind::Gamma: return "gamma";
    case Kind::InstallCmap: return "install cmap";
    case Kind::ColorCube: return "color cube";
    case Kind::CallFailed: return "call failed";
    }
    return "unknown";
}

// Writes the low n bytes of v, lowest first, whatever the machine's byte order: 0x0102 in 4 bytes
// becomes 02 01 00 00.
static void put_le(std::vector<uint8_t> &b, uint64_t v, int n) {
    for (int i = 0; i < n; i++)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

static uint64_t get_le(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

Writer &Writer::u8(uint8_t v) {
    buf_.push_back(v);
    return *this;
}
Writer &Writer::u32(uint32_t v) {
    put_le(buf_, v, 4);
    return *this;
}
Writer &Writer::u64(uint64_t v) {
    put_le(buf_, v, 8);
    return *this;
}
// The bit pattern is sent, so the value arrives exactly, NaN and negative zero included.
Writer &Writer::f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return u64(bits);
}
Writer &Writer::str(std::string_view s) {
    return bytes(s.data(), s.size());
}
Writer &Writer::bytes(const void *p, size_t n) {
    // The prefix has 32 bits, so n must fit in them.
    u32(static_cast<uint32_t>(n));
    const auto *b = static_cast<const uint8_t *>(p);
    buf_.insert(buf_.end(), b, b + n);
    return *this;
}

const uint8_t *Reader::take(size_t k) {
    // Since pos_ never exceeds n_, the subtraction cannot wrap, whereas pos_ + k could for a huge
    // k. A failed read leaves pos_ where it was, and ok_ never becomes true again.
    if (!ok_ || k > n_ - pos_) {
        ok_ = false;
        return nullptr;
    }
    const uint8_t *p = p_ + pos_;
    pos_ += k;
    return p;
}

uint8_t Reader::u8() {
    const uint8_t *p = take(1);
    return p ? *p : 0;
}
uint32_t Reader::u32() {
    const uint8_t *p = take(4);
    return p ? static_cast<uint32_t>(get_le(p, 4)) : 0;
}
uint64_t Reader::u64() {
    const uint8_t *p = take(8);
    return p ? get_le(p, 8) : 0;
}
double Reader::f64() {
    uint64_t bits = u64();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}
// Only the first failure is recorded. The text in what must hold exactly one %u and is cut to 95
// characters. With the default text, limit(300, 256) records "a table of 300 entries, over the
// limit of 256".
bool Reader::limit(uint32_t v, uint32_t max, const char *what) {
    if (ok_ && v > max) {
        ok_ = false;
        char field[96];
        std::snprintf(field, sizeof field, what, unsigned(v));
        refused_ = std::string(field) + ", over the limit of " + std::to_string(max);
    }
    return ok_;
}
void Reader::refuse(std::string why) {
    if (ok_)
        refused_ = std::move(why);
    ok_ = false;
}
// take records no reason, so a failed reader without one was cut short. Leftover bytes are
// reported although ok() is still true, which matches finish() being false.
std::string Reader::why() const {
    if (ok_)
        return pos_ == n_ ? "" : "bytes left over after the last field";
    return refused_.empty() ? "cut short" : refused_;
}
std::string Reader::in_brackets() const {
    std::string w = why();
    return w.empty() ? w : " (" + w + ")";
}
std::string Reader::str(uint32_t max) {
    uint32_t n = u32();
    // Also returns early when the length itself could not be read. Otherwise n is within max, and
    // take then checks it against the bytes actually left.
    if (!limit(n, max, "a string of %u bytes"))
        return {};
    const uint8_t *p = take(n);
    return p ? std::string(reinterpret_cast<const char *>(p), n) : std::string();
}
std::vector<uint8_t> Reader::bytes(uint32_t max) {
    uint32_t n = u32();
    if (!limit(n, max, "a byte string of %u bytes"))
        return {};
    const uint8_t *p = take(n);
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

// The descriptor stays the caller's to close; the kernel gives the peer its own duplicate. A
// negative fd sends none.
bool send_frame(int sock, Kind kind, const Writer &w, int fd, std::string &error) {
    const std::vector<uint8_t> &payload = w.data();
    if (payload.size() > limits::MAX_FRAME) {
        error = std::string("frame too large to send: ") + kind_name(static_cast<uint32_t>(kind));
        return false;
    }
    std::vector<uint8_t> head;
    put_le(head, static_cast<uint32_t>(kind), 4);
    put_le(head, payload.size(), 4);

    iovec iov[2] = {{head.data(), head.size()},
                    {const_cast<uint8_t *>(payload.data()), payload.size()}};
    size_t total = head.size() + payload.size();
    size_t sent = 0;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    bool attach = fd >= 0;
    while (sent < total) {
        // Skip what is already gone.
        iovec part[2];
        int count = 0;
        size_t skip = sent;
        // With an 8-byte header, a 100-byte payload and 20 bytes sent, the header is skipped
        // whole, skip falls to 12, and one part remains: 88 bytes starting at payload byte 12.
        for (const iovec &v : iov) {
            if (skip >= v.iov_len) {
                skip -= v.iov_len;
                continue;
            }
            part[count].iov_base = static_cast<uint8_t *>(v.iov_base) + skip;
            part[count].iov_len = v.iov_len - skip;
            skip = 0;
            count++;
        }
        msghdr msg{};
        msg.msg_iov = part;
        msg.msg_iovlen = static_cast<size_t>(count);
        if (attach) {
            std::memset(control, 0, sizeof control);
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr *c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
        }
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could
        // end the process.
        ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            // Nothing was sent, so the descriptor stays attached for the next try.
            if (errno == EINTR)
                continue;
            error = std::string("cannot send ") + kind_name(static_cast<uint32_t>(kind)) + ": " +
                    std::strerror(errno);
            return false;
        }
        // The descriptor went with the first bytes, which belong to the header; attaching it again
        // would deliver a duplicate.
        attach = false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits until sock is readable or the deadline passes.
RecvStatus wait_readable(int sock, bool has_deadline, Clock::time_point deadline,
                         std::string &error) {
    for (;;) {
        int wait_ms = -1;
        if (has_deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return RecvStatus::TimedOut;
            // The cast above drops fractions, so one millisecond is added to avoid waking early:
            // 2.7 ms left gives a wait of 3. The cap keeps the number within an int, and a longer
            // wait simply goes round the loop again.
            wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
        }
        pollfd p{sock, POLLIN, 0};
        int r = ::poll(&p, 1, wait_ms);
        // A hang-up or socket error also counts as readable here; the recvmsg that follows tells
        // which it is.
        if (r > 0)
            return RecvStatus::Ok;
        if (r == 0)
            continue; // the deadline check above decides
        if (errno == EINTR)
            continue;
        error = std::string("cannot wait for the peer: ") + std::strerror(errno);
        return RecvStatus::Error;
    }
}

// Reads exactly n bytes into p; the first read also collects an attached descriptor.
RecvStatus read_exact(int sock, uint8_t *p, size_t n, UniqueFd *fd_out, bool has_deadline,
                      Clock::time_point deadline, bool frame_started, std::string &error) {
    size_t got = 0;
    while (got < n) {
        RecvStatus w = wait_readable(sock, has_deadline, deadline, error);
        if (w != RecvStatus::Ok)
            return w;
        iovec iov{p + got, n - got};
        // There is room for more descriptors than the one allowed, so that surplus ones can be
        // received and closed below.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t r = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
        if (r < 0) {
            // On EAGAIN the loop goes back to waiting, so a non-blocking socket works too and the
            // deadline still holds.
            if (errno == EINTR || errno == EAGAIN)
                continue;
            error = std::string("cannot read from the peer: ") + std::strerror(errno);
            return RecvStatus::Error;
        }
        bool extra_fds = false;
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            // The header's share is taken off first: two descriptors leave 8 bytes, hence a count
            // of 2.
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; i++) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                if (fd_out != nullptr && !fd_out->valid())
                    fd_out->reset(fd);
                else {
                    // Received descriptors are already open in this process, so an unwanted one
                    // must be closed here or it would leak. The loop goes on to the rest before
                    // the error is returned.
                    UniqueFd drop(fd);
                    extra_fds = true;
                }
            }
        }
        if (extra_fds || (msg.msg_flags & MSG_CTRUNC)) {
            error = "peer sent more descriptors than a frame may carry";
            return RecvStatus::Error;
        }
        if (r == 0) {
            // End of stream is clean only before the first byte of a frame. The payload read
            // passes frame_started as true, so a hang-up right after the header is an error.
            if (got == 0 && !frame_started)
                return RecvStatus::Closed;
            error = "peer closed the connection in the middle of a frame";
            return RecvStatus::Error;
        }
        got += static_cast<size_t>(r);
        frame_started = true;
    }
    return RecvStatus::Ok;
}

} // namespace

RecvStatus recv_frame(int sock, Frame &frame, int timeout_ms, std::string &error) {
    bool has_deadline = timeout_ms >= 0;
    // For a negative timeout this lies in the past, but has_deadline keeps it from being looked
    // at. Header and payload share the one deadline.
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Closes any descriptor still held from the frame received before, so a caller that wants it
    // must move it out first.
    frame = Frame{};
    uint8_t head[8];
    RecvStatus s =
        read_exact(sock, head, sizeof head, &frame.fd, has_deadline, deadline, false, error);
    if (s != RecvStatus::Ok)
        return s;
    // The kind is not checked against the enum; a number without a name reaches the caller as it
    // came.
    frame.kind = static_cast<uint32_t>(get_le(head, 4));
    uint32_t length = static_cast<uint32_t>(get_le(head + 4, 4));
    if (length > limits::MAX_FRAME) {
        error = "peer sent an oversized frame (" + std::to_string(length) + " bytes, " +
                kind_name(frame.kind) + ")";
        return RecvStatus::Error;
    }
    frame.payload.resize(length);
    if (length > 0) {
        // A descriptor may only ride on the header; one arriving later is refused.
        s = read_exact(sock, frame.payload.data(), length, nullptr, has_deadline, deadline, true,
                       error);
        if (s != RecvStatus::Ok)
            return s;
    }
    return RecvStatus::Ok;
}

} // namespace vesk::wire
