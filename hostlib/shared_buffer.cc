/*
 * Creates and maps memory files that two processes can share. A new buffer is made as a file,
 * sized, sealed and then mapped; a received descriptor is checked first and then takes the same
 * mapping step. The resulting object owns descriptor and mapping together, so every early return
 * releases what was acquired so far.
 */
#include "hostlib/shared_buffer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk {

namespace {

// Sets error to what, with the reason of err, and leaves errno at err for the caller.
void failed(std::string &error, const std::string &what, int err) {
    error = what + ": " + std::strerror(err);
    // Set last, since building the message may itself change errno.
    errno = err;
}

} // namespace

SharedBuffer &SharedBuffer::operator=(SharedBuffer &&o) noexcept {
    // Without this test a self-move would unmap the very pixels it should keep.
    if (this != &o) {
        unmap();
        fd_ = std::move(o.fd_);
        // The source must forget the mapping, or its destructor would unmap it under the new
        // owner.
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
        tag_ = std::exchange(o.tag_, 0);
    }
    return *this;
}

void SharedBuffer::unmap() {
    // A zero-sized buffer has a descriptor but no mapping.
    if (data_ != nullptr && size_ > 0)
        ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
    tag_ = 0;
    fd_.reset();
}

SharedBuffer SharedBuffer::mapped(UniqueFd fd, size_t size, std::string &error) {
    SharedBuffer b;
    uint8_t *p = nullptr;
    // mmap refuses a length of zero, so an empty buffer keeps a null pointer and is still valid
    // through its descriptor.
    if (size > 0) {
        void *m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (m == MAP_FAILED) {
            const int e = errno;
            failed(error, "cannot map shared pixels", e);
            return b;
        }
        p = static_cast<uint8_t *>(m);
    }
    b.fd_ = std::move(fd);
    b.data_ = p;
    b.size_ = size;
    return b;
}

SharedBuffer SharedBuffer::create(size_t size, std::string &error) {
    SharedBuffer b;
    // Without MFD_ALLOW_SEALING the F_ADD_SEALS call below would fail.
    UniqueFd fd(::memfd_create("vesk-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.valid()) {
        const int e = errno;
        failed(error, "cannot create shared pixels", e);
        return b;
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        const int e = errno;
        failed(error, "cannot allocate " + std::to_string(size) + " bytes of shared pixels", e);
        return b;
    }
    // The size never changes, and whoever receives the descriptor can rely on that.
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        const int e = errno;
        failed(error, "cannot seal shared pixels", e);
        return b;
    }
    return mapped(std::move(fd), size, error);
}

SharedBuffer SharedBuffer::adopt(UniqueFd fd, size_t size, std::string &error, bool fixed_size) {
    SharedBuffer b;
    if (fixed_size) {
        int seals = ::fcntl(fd.get(), F_GET_SEALS);
        // A negative result means the descriptor does not support seals at all.
        if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
            error = "shared pixels arrived without a fixed size";
            errno = EINVAL;
            return b;
        }
    }
    struct stat st;
    // A file longer than size is accepted; a shorter one would raise SIGBUS when the pages past
    // its end are touched.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) < size) {
        error = "shared pixels are missing or shorter than announced";
        errno = EINVAL;
        return b;
    }
    return mapped(std::move(fd), size, error);
}

} // namespace vesk
