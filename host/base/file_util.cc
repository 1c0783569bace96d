#include "host/base/file_util.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "host/base/signal_cleanup.h"
#include "hostlib/unique_fd.h"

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

namespace {

std::string folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// A link in a sticky, world-writable folder (/tmp) is followed only when its owner is the
// user or the folder's owner, as the kernel's protected_symlinks does for open(): else
// anyone could aim the user's output at the user's own files.
bool may_follow(const std::string &link, const struct stat &link_st) {
    std::string folder = folder_of(link);
    struct stat st;
    if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0)
        return false;
    bool shared = (st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH);
    return !shared || link_st.st_uid == ::geteuid() || link_st.st_uid == st.st_uid;
}

// The file that writing to `path` reaches: its last component with every symbolic link
// followed (a link to a missing file leads to that file). False with errno-style err.
bool follow_links(const std::string &path, std::string &target, int &err) {
    target = path;
    for (int hops = 0; hops < 40; hops++) {
        struct stat st;
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return true;
        if (!may_follow(target, st)) {
            err = EACCES;
            return false;
        }
        char buf[4096];
        ssize_t n = ::readlink(target.c_str(), buf, sizeof buf);
        if (n < 0 || size_t(n) >= sizeof buf || n == 0) {
            err = n < 0 ? errno : n == 0 ? ENOENT : ENAMETOOLONG;
            return false;
        }
        std::string link(buf, size_t(n));
        target = link[0] == '/' ? link : folder_of(target) + link;
    }
    err = ELOOP;
    return false;
}

// A new, empty file beside `path`, named after it and hidden, recorded for the clean-up on a
// signal; -1 with errno on failure.
int create_temporary(const std::string &path, mode_t mode, std::string &temporary) {
    static std::atomic<unsigned> serial{0};
    const std::string folder = folder_of(path);
    const std::string base = path.substr(folder.size(), 200); // stays within NAME_MAX
    for (int attempt = 0; attempt < 100; attempt++) {
        temporary = folder + "." + base + "." + std::to_string(::getpid()) + "-" +
                    std::to_string(serial++) + ".tmp";
        auto hold = hold_signal_cleanup();
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0)
            track_temporary(temporary);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

void remove_temporary(const std::string &temporary) {
    ::unlink(temporary.c_str());
    untrack_temporary(temporary);
}

// Makes the rename itself durable; a failure here loses nothing already written.
void sync_folder_of(const std::string &path) {
    const std::string folder = folder_of(path);
    UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid())
        ::fsync(fd.get());
}

} // namespace

bool output_target(const std::string &path, std::string &target, std::string &reason) {
    int err = 0;
    if (follow_links(path, target, err))
        return true;
    reason = err == EACCES ? "a symbolic link in a shared folder, not followed"
                           : "cannot follow symbolic link: " + std::string(std::strerror(err));
    return false;
}

// Lets `body` fill a temporary file in the folder of the target, syncs it and renames it over
// the target; on any failure removes the temporary, leaving the target untouched.
bool write_file_atomic(const std::string &path, const WriteBody &body, std::string &error) {
    auto fail = [&](const std::string &reason) {
        error = path + ": " + reason;
        return false;
    };
    if (path.empty()) {
        error = "no output file name given";
        return false;
    }
    std::string target, refused;
    if (!output_target(path, target, refused))
        return fail(refused);
    struct stat st;
    bool replacing = ::stat(target.c_str(), &st) == 0;
    if (replacing && S_ISDIR(st.st_mode))
        return fail("is a directory");
    // A file being replaced is never readable by more than it was, not even for a moment.
    std::string temporary;
    UniqueFd fd(create_temporary(target, replacing ? 0600 : 0666, temporary));
    if (!fd.valid())
        return fail("cannot create file: " + std::string(std::strerror(errno)));
    if (replacing) {
        // Best effort: the replaced file keeps its group where the user may give it, and, for
        // root replacing another user's file, its owner too; else the new file takes the user's.
        if (st.st_gid != ::getegid())
            (void)!::fchown(fd.get(), uid_t(-1), st.st_gid);
        if (st.st_uid != ::geteuid() && ::geteuid() == 0)
            (void)!::fchown(fd.get(), st.st_uid, uid_t(-1));
        if (::fchmod(fd.get(), st.st_mode & 0777) != 0) {
            int e = errno;
            fd.reset();
            remove_temporary(temporary);
            return fail("cannot keep the file's permissions: " + std::string(std::strerror(e)));
        }
    }
    FILE *file = ::fdopen(fd.get(), "wb");
    if (file == nullptr) {
        int e = errno;
        fd.reset();
        remove_temporary(temporary);
        return fail("cannot create file: " + std::string(std::strerror(e)));
    }
    fd.release(); // the stream's now, closed with it below

    std::string reason;
    bool ok = false;
    try {
        ok = body(file, reason);
    } catch (const std::bad_alloc &) {
        reason = "not enough memory";
    } catch (const std::exception &e) {
        reason = e.what();
    }
    if (ok && (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0)) {
        reason = "cannot write file: " + std::string(std::strerror(errno));
        ok = false;
    }
    if (std::fclose(file) != 0 && ok) {
        reason = "cannot write file: " + std::string(std::strerror(errno));
        ok = false;
    }
    if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
        reason = "cannot replace file: " + std::string(std::strerror(errno));
        ok = false;
    }
    if (!ok) {
        remove_temporary(temporary);
        return fail(reason);
    }
    untrack_temporary(temporary);
    sync_folder_of(target);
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
    for (size_t i = 1; i <= path.size(); i++) {
        if (i != path.size() && path[i] != '/')
            continue;
        std::string part = path.substr(0, i);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            error = part + ": cannot create folder: " + std::string(std::strerror(errno));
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

namespace {

// The home folder in the password database, or "".
std::string password_home() {
    std::vector<char> buf(16384);
    for (;;) {
        struct passwd pw, *found = nullptr;
        int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        return rc == 0 && found != nullptr && pw.pw_dir != nullptr ? pw.pw_dir : "";
    }
}

bool absolute(const char *path) {
    return path != nullptr && path[0] == '/';
}

} // namespace

std::string xdg_base_folder(const char *variable, const char *below_home) {
    if (const char *set = std::getenv(variable); absolute(set))
        return set;
    std::string home = absolute(std::getenv("HOME")) ? std::getenv("HOME") : password_home();
    if (!absolute(home.c_str()))
        return "";
    return home + (home.back() == '/' ? "" : "/") + below_home;
}

uint64_t checksum64(const uint8_t *p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

void widen_pipe(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
        return;
    int most = 1 << 20;
    if (FILE *f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
        if (std::fscanf(f, "%d", &most) != 1 || most <= 0)
            most = 1 << 20;
        std::fclose(f);
    }
    // A limit that is not this process's to lift (an unprivileged one over its quota) refuses:
    // a quarter of it is then asked for, down to the buffer it has.
    for (int size = most; size >= (1 << 16); size /= 4)
        if (::fcntl(fd, F_SETPIPE_SZ, size) >= 0)
            return;
}

} // namespace vesk::host
