#include "hostlib/unique_fd.h"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

namespace vesk {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_); // not retried on EINTR: on Linux the descriptor is gone either way
    fd_ = fd;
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
        if (e->d_name[0] == '.' || fd < first || fd == ::dirfd(dir))
            continue;
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0)
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(dir);
}

} // namespace vesk
