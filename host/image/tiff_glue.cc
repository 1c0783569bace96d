/*
 * Lets libtiff read from a file descriptor or write to a stdio stream through callbacks that share
 * one TiffIo. The callbacks move its position, and record the system error or libtiff's first
 * message there; tiff_reason then turns those into one line of text. The TiffIo is passed by
 * address, so it must stay in place until the TIFF handle is closed.
 */
#include "host/image/tiff_glue.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <unistd.h>

namespace vesk::host {

namespace {

TiffIo &io_of(thandle_t h) {
    return *static_cast<TiffIo *>(h);
}

tmsize_t tiff_read(thandle_t h, void *data, tmsize_t size) {
    TiffIo &io = io_of(h);
    if (io.fd < 0 || size < 0)
        return -1;
    // pread may return less than asked, so it is repeated until the request is filled or the file
    // ends. It takes its offset from io.at, which moves only when the whole call succeeds.
    size_t done = 0;
    while (done < size_t(size)) {
        ssize_t n = ::pread(io.fd, static_cast<char *>(data) + done, size_t(size) - done,
                            off_t(io.at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            io.sys_errno = errno;
            return -1;
        }
        if (n == 0)
            break; // the end of the file: libtiff sees the short count
        done += size_t(n);
    }
    io.at += done;
    return tmsize_t(done);
}

tmsize_t tiff_write(thandle_t h, void *data, tmsize_t size) {
    TiffIo &io = io_of(h);
    if (io.file == nullptr || size < 0)
        return -1;
    if (std::fwrite(data, 1, size_t(size), io.file) != size_t(size)) {
        io.sys_errno = errno != 0 ? errno : EIO;
        return -1;
    }
    io.at += uint64_t(size);
    // Writing may go back over earlier bytes, so the end is the furthest position reached, not the
    // current one.
    io.end = std::max(io.end, io.at);
    return size;
}

toff_t tiff_seek(thandle_t h, toff_t offset, int whence) {
    TiffIo &io = io_of(h);
    uint64_t to = offset;
    // toff_t is unsigned, so a backward seek arrives as a huge offset and the sum wraps to the
    // right place: 100 plus (2^64 - 10) is 90. A result before the start wraps to a value above
    // INT64_MAX and is refused below.
    if (whence == SEEK_CUR)
        to = io.at + offset;
    else if (whence == SEEK_END)
        to = (io.file != nullptr ? io.end : io.size) + offset;
    if (to > uint64_t(INT64_MAX))
        return toff_t(-1);
    if (io.file != nullptr && ::fseeko(io.file, off_t(to), SEEK_SET) != 0) {
        io.sys_errno = errno;
        return toff_t(-1);
    }
    io.at = to;
    return to;
}

int tiff_close(thandle_t) {
    return 0; // the descriptor or stream is its opener's to close
}

toff_t tiff_size(thandle_t h) {
    TiffIo &io = io_of(h);
    return io.file != nullptr ? io.end : io.size;
}

// Returning 0 says that the file cannot be mapped, so libtiff reads through tiff_read instead.
int tiff_no_map(thandle_t, void **, toff_t *) {
    return 0;
}

void tiff_no_unmap(thandle_t, void *, toff_t) {}

int keep_error(TIFF *, void *user, const char *, const char *format, va_list args) {
    auto *io = static_cast<TiffIo *>(user);
    // The first message is kept, as later ones tend to be consequences of it; this needs message
    // to be empty at the start. Returning 1 stops libtiff from passing the error on to its global
    // handler.
    if (io->message[0] == 0)
        std::vsnprintf(io->message, sizeof io->message, format, args);
    return 1;
}

int drop_warning(TIFF *, void *, const char *, const char *, va_list) {
    return 1; // unknown tags and the like: the pixels are what counts
}

TIFF *open_tiff(const std::string &path, const char *mode, TiffIo &io, tmsize_t max_alloc) {
    io.name = path;
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    if (options == nullptr)
        return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, keep_error, &io);
    TIFFOpenOptionsSetWarningHandlerExtR(options, drop_warning, &io);
    if (max_alloc > 0)
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, max_alloc);
    TIFF *tif = TIFFClientOpenExt(path.c_str(), mode, &io, tiff_read, tiff_write, tiff_seek,
                                  tiff_close, tiff_size, tiff_no_map, tiff_no_unmap, options);
    // libtiff copies what it needs from the options while opening, so they are freed whether or
    // not the open succeeded.
    TIFFOpenOptionsFree(options);
    return tif;
}

} // namespace

TIFF *open_tiff_reader(const std::string &path, TiffIo &io) {
    // Pixels are decoded into the caller's memory, so libtiff itself holds compressed data,
    // which the file's size bounds, and its tables.
    const uint64_t limit = std::max<uint64_t>(64u << 20, io.size + (1u << 20));
    // io.size must be set before this call. A 10 MiB file gets a limit of 64 MiB, a 200 MiB one
    // 201 MiB; the clamp keeps the cast to a signed type from going negative.
    return open_tiff(path, "rm", io, tmsize_t(std::min<uint64_t>(limit, INT64_MAX)));
}

TIFF *open_tiff_writer(const std::string &path, TiffIo &io, bool big) {
    // "w8" writes BigTIFF, whose 64-bit offsets reach past the 4 GiB of classic TIFF.
    return open_tiff(path, big ? "w8" : "w", io, 0);
}

std::string tiff_reason(const TiffIo &io, const std::string &what) {
    // A system error outranks libtiff's message, which would only describe its effect.
    if (io.sys_errno != 0)
        return "cannot " + std::string(io.file != nullptr ? "write" : "read") +
               " file: " + std::strerror(io.sys_errno);
    std::string message = io.message;
    std::replace(message.begin(), message.end(), '\n', ' ');
    // The path is cut from the front of the message, then trailing spaces and full stops: "a.tif:
    // Read error." ends up as "read error" after `what` and a colon.
    if (!io.name.empty() && message.starts_with(io.name + ": "))
        message.erase(0, io.name.size() + 2);
    while (!message.empty() && (message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    // "Read error at ..." reads better mid-sentence; tag names such as "StripOffsets" stay.
    if (message.size() > 1 && std::isupper(static_cast<unsigned char>(message[0])) &&
        std::islower(static_cast<unsigned char>(message[1])))
        message[0] = char(std::tolower(static_cast<unsigned char>(message[0])));
    return message.empty() ? what : what + ": " + message;
}

} // namespace vesk::host
