#include "host/file_util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hostlib/fd.h"

namespace vesk::host {

bool read_file(const std::string &path, std::vector<uint8_t> &out, size_t max, int &err) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        err = errno;
        return false;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        err = errno;
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        err = EISDIR;
        return false;
    }
    out.clear();
    uint8_t chunk[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            return false;
        }
        if (n == 0)
            return true;
        if (out.size() + size_t(n) > max) {
            err = EFBIG;
            return false;
        }
        out.insert(out.end(), chunk, chunk + n);
    }
}

static bool write_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool write_file_atomic(const std::string &path, const std::vector<uint8_t> &bytes,
                       std::string &error) {
    std::string tmp = path + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd.valid()) {
        error = path + ": cannot create file: " + std::strerror(errno);
        return false;
    }
    bool ok = write_all(fd.get(), bytes.data(), bytes.size()) && ::fchmod(fd.get(), 0644) == 0 &&
              ::fsync(fd.get()) == 0;
    int saved = errno;
    fd.reset();
    if (ok && ::rename(name.data(), path.c_str()) == 0)
        return true;
    if (ok)
        saved = errno;
    ::unlink(name.data());
    error = path + ": cannot write file: " + std::strerror(saved);
    return false;
}

bool make_folders(const std::string &path, std::string &error) {
    for (size_t i = 1; i <= path.size(); i++) {
        if (i != path.size() && path[i] != '/')
            continue;
        std::string part = path.substr(0, i);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            error = part + ": cannot create folder: " + std::strerror(errno);
            return false;
        }
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = path + ": not a folder";
        return false;
    }
    return true;
}

} // namespace vesk::host
