// Shared memory for pixels, used by both ends of the plug-in connection: a memory file of a
// fixed size mapped read-write into this process, whose descriptor can be sent to the other
// end, which maps the same pages. No copies; a move empties the source; the destructor unmaps
// and closes, never throws.
#ifndef VESK_HOSTLIB_SHARED_BUFFER_H
#define VESK_HOSTLIB_SHARED_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "hostlib/unique_fd.h"

namespace vesk {

class SharedBuffer {
  public:
    SharedBuffer() = default;
    SharedBuffer(const SharedBuffer &) = delete;
    SharedBuffer &operator=(const SharedBuffer &) = delete;
    SharedBuffer(SharedBuffer &&o) noexcept { *this = std::move(o); }
    SharedBuffer &operator=(SharedBuffer &&o) noexcept;
    ~SharedBuffer() { unmap(); }

    // Both return an empty buffer on failure, with error set and errno saying why (ENOMEM when
    // memory ran out), so that a caller can tell lack of memory from a bad descriptor.
    //
    // A new zero-filled buffer whose size is sealed.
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
    // A number its owner may give the buffer, which goes where the buffer goes (0: none); a
    // copy of the pixels is another buffer, without it.
    uint64_t tag() const { return tag_; }
    void set_tag(uint64_t tag) { tag_ = tag; }

  private:
    // Maps fd (size bytes, 0 for none) into a buffer that owns both.
    static SharedBuffer mapped(UniqueFd fd, size_t size, std::string &error);
    void unmap();
    UniqueFd fd_;
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
    uint64_t tag_ = 0;
};

} // namespace vesk

#endif
