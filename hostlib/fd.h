// Owning wrappers for descriptors and shared mappings, used by both ends of the plug-in
// connection. No copies; a move empties the source; destructors close and unmap, never throw.
// Every descriptor made here is close-on-exec.
#ifndef VESK_HOSTLIB_FD_H
#define VESK_HOSTLIB_FD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace vesk {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// A memory file of a fixed size mapped read-write into this process. The descriptor can be
// sent to the other end, which maps the same pages.
class SharedBuffer {
  public:
    SharedBuffer() = default;
    SharedBuffer(const SharedBuffer &) = delete;
    SharedBuffer &operator=(const SharedBuffer &) = delete;
    SharedBuffer(SharedBuffer &&o) noexcept { *this = std::move(o); }
    SharedBuffer &operator=(SharedBuffer &&o) noexcept;
    ~SharedBuffer() { unmap(); }

    // A new zero-filled buffer whose size is sealed; on failure returns an empty buffer and
    // sets error.
    static SharedBuffer create(size_t size, std::string &error);
    // Maps a received descriptor, which must hold at least size bytes. With fixed_size the
    // sender must have sealed its size, so that it cannot shrink the file under the mapping.
    static SharedBuffer adopt(UniqueFd fd, size_t size, std::string &error,
                              bool fixed_size = false);

    uint8_t *data() { return data_; }
    const uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    int fd() const { return fd_.get(); }
    explicit operator bool() const { return fd_.valid(); }

  private:
    // Maps fd (size bytes, 0 for none) into a buffer that owns both.
    static SharedBuffer mapped(UniqueFd fd, size_t size, std::string &error);
    void unmap();
    UniqueFd fd_;
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
};

// Marks every open descriptor from first up close-on-exec: they stay open here, but what this
// process was handed by its own parent reaches none of the programs it starts.
void close_on_exec_from(int first);

} // namespace vesk

#endif
