/*
 * Owns descriptors and the shared pixel mappings made from them. A new memory file and a received
 * descriptor are each checked in their own way, then take the same last step, which hands the
 * descriptor to the buffer only once the mapping has succeeded. A failure on either path therefore
 * returns an empty buffer with error set, and the descriptor closes on the way out. Marking
 * inherited descriptors close-on-exec stands apart from this.
 */
#include "hostlib/fd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_); // not retried on EINTR: on Linux the descriptor is gone either way
    fd_ = fd;
}

SharedBuffer &SharedBuffer::operator=(SharedBuffer &&o) noexcept {
    if (this != &o) {
        // Must come first: the old mapping can only be released while data_ and size_ still
        // describe it.
        unmap();
        fd_ = std::move(o.fd_);
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
    }
    return *this;
}

void SharedBuffer::unmap() {
    // A zero-sized buffer has a descriptor but no mapping.
    if (data_ != nullptr && size_ > 0)
        ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
    fd_.reset();
}

// A null result is a failure only when size is above 0; for size 0 it is normal and error stays
// untouched.
static uint8_t *map_fd(int fd, size_t size, std::string &error) {
    if (size == 0)
        return nullptr;
    void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        error = std::string("cannot map shared pixels: ") + std::strerror(errno);
        return nullptr;
    }
    return static_cast<uint8_t *>(p);
}

SharedBuffer SharedBuffer::mapped(UniqueFd fd, size_t size, std::string &error) {
    SharedBuffer b;
    uint8_t *p = map_fd(fd.get(), size, error);
    if (size > 0 && p == nullptr)
        return b;
    b.fd_ = std::move(fd);
    b.data_ = p;
    b.size_ = size;
    return b;
}

SharedBuffer SharedBuffer::create(size_t size, std::string &error) {
    SharedBuffer b;
    UniqueFd fd(::memfd_create("vesk-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.valid()) {
        error = std::string("cannot create shared pixels: ") + std::strerror(errno);
        return b;
    }
    // Has to precede the seals: the file starts at length 0, and F_SEAL_GROW would refuse this
    // growth.
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        error = "cannot allocate " + std::to_string(size) +
                " bytes of shared pixels: " + std::strerror(errno);
        return b;
    }
    // The size never changes, and whoever receives the descriptor can rely on that.
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        error = std::string("cannot seal shared pixels: ") + std::strerror(errno);
        return b;
    }
    return mapped(std::move(fd), size, error);
}

SharedBuffer SharedBuffer::adopt(UniqueFd fd, size_t size, std::string &error, bool fixed_size) {
    SharedBuffer b;
    if (fixed_size) {
        // Fails with -1 on a file that does not support seals, which is refused like an unsealed
        // one.
        int seals = ::fcntl(fd.get(), F_GET_SEALS);
        if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
            error = "shared pixels arrived without a fixed size";
            return b;
        }
    }
    // A longer file passes: with size 3000, one of 4096 bytes is accepted and one of 2000 refused.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) < size) {
        error = "shared pixels are missing or shorter than announced";
        return b;
    }
    return mapped(std::move(fd), size, error);
}

void close_on_exec_from(int first) {
    if (::close_range(unsigned(first), ~0u, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    // Kernels before 5.11: one descriptor at a time.
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return;
    while (dirent *e = ::readdir(dir)) {
        int fd = std::atoi(e->d_name);
        // The listing's own descriptor is skipped because closedir ends it below.
        if (e->d_name[0] == '.' || fd < first || fd == ::dirfd(dir))
            continue;
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0)
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(dir);
}

} // namespace vesk
