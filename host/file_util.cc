/*
 * Reads whole files into memory, writes them by replacement and creates folder chains, reporting
 * failure through return values and an error argument. Both write overloads take one path: the
 * byte-vector form wraps its data in a body for the other, which creates a uniquely named sibling
 * file, lets the body fill it, then flushes, syncs, closes and renames it in that order. The
 * folder is synced last, since the rename is an entry in it.
 */
#include "host/file_util.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <stdexcept>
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
    // Earlier failures leave out as the caller had it; from here on, a failed read leaves the
    // bytes gathered so far.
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
        // Checked before appending, so out never exceeds max. With max 100000, a file of exactly
        // 100000 bytes passes, and one more byte gives EFBIG.
        if (out.size() + size_t(n) > max) {
            err = EFBIG;
            return false;
        }
        out.insert(out.end(), chunk, chunk + n);
    }
}

namespace {

// A new, empty file beside `path`, named after it and hidden; -1 with errno on failure.
int create_temporary(const std::string &path, std::string &temporary) {
    // Shared by all threads, so concurrent writers of one path in this process get different
    // names; the process id separates other processes.
    static std::atomic<unsigned> serial{0};
    const size_t slash = path.rfind('/');
    // Keeps the trailing slash: "/d/a.png" gives "/d/" and a temporary such as
    // "/d/.a.png.1234-0.tmp". The same folder keeps the later rename within one filesystem.
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = path.substr(folder.size(), 200); // stays within NAME_MAX
    for (int attempt = 0; attempt < 100; attempt++) {
        temporary = folder + "." + base + "." + std::to_string(::getpid()) + "-" +
                    std::to_string(serial++) + ".tmp";
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a name already taken is worth another try, with the next serial; other errors
        // return at once with errno intact.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Makes the rename itself durable; a failure here loses nothing already written.
void sync_folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Lets `body` fill a temporary file in the folder of `path`, syncs it and renames it over
// `path`; on any failure removes the temporary, leaving `path` untouched.
} // namespace

bool write_file_atomic(const std::string &path, const WriteBody &body, std::string &error) {
    auto fail = [&](const std::string &reason) {
        error = path + ": " + reason;
        return false;
    };
    if (path.empty()) {
        error = "no output file name given";
        return false;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return fail("is a directory");
    std::string temporary;
    int fd = create_temporary(path, temporary);
    if (fd < 0)
        return fail("cannot create file: " + std::string(std::strerror(errno)));
    FILE *file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        // Saved first, because the cleanup calls may change errno.
        int err = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        return fail("cannot create file: " + std::string(std::strerror(err)));
    }

    std::string reason;
    bool ok = false;
    // A throwing body becomes an ordinary failure, so the stream is still closed and the temporary
    // removed.
    try {
        ok = body(file, reason);
    } catch (const std::bad_alloc &) {
        reason = "not enough memory";
    } catch (const std::exception &e) {
        reason = e.what();
    }
    // fflush empties the stdio buffer into the descriptor before fsync; syncing first would miss
    // buffered bytes. A failed body skips this and keeps its own reason.
    if (ok && (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0)) {
        reason = "cannot write file: " + std::string(std::strerror(errno));
        ok = false;
    }
    // The stream is closed even after a failure, but an earlier reason is not overwritten.
    if (std::fclose(file) != 0 && ok) {
        reason = "cannot write file: " + std::string(std::strerror(errno));
        ok = false;
    }
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        reason = "cannot replace file: " + std::string(std::strerror(errno));
        ok = false;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        return fail(reason);
    }
    sync_folder_of(path);
    return true;
}

bool write_file_atomic(const std::string &path, const std::vector<uint8_t> &bytes,
                       std::string &error) {
    return write_file_atomic(
        path,
        [&bytes](FILE *file, std::string &reason) {
            if (std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size())
                return true;
            reason = std::string("cannot write file: ") + std::string(std::strerror(errno));
            return false;
        },
        error);
}

bool make_folders(const std::string &path, std::string &error) {
    // Starts at 1 to skip a leading slash: "/a/b" makes "/a", then "/a/b".
    for (size_t i = 1; i <= path.size(); i++) {
        if (i != path.size() && path[i] != '/')
            continue;
        std::string part = path.substr(0, i);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            error = part + ": cannot create folder: " + std::string(std::strerror(errno));
            return false;
        }
    }
    // EEXIST also arises for a plain file, so the final path is checked here; an empty path fails
    // here too.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = path + ": not a folder";
        return false;
    }
    return true;
}

} // namespace vesk::host
