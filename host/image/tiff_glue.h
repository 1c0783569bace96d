// What reading and writing TIFFs share over libtiff: the record its callbacks reach, handles
// that close themselves, and libtiff's complaints turned into one-line reasons.
//
// libtiff's own error and warning handlers print to stderr; each handle opened here has its
// messages kept in its TiffIo instead, so a damaged file is reported once, in our words.
#ifndef VESK_HOST_TIFF_GLUE_H
#define VESK_HOST_TIFF_GLUE_H

#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace vesk::host {

// One handle's view of the file: reads at its own offset from a descriptor that several
// handles share (pread), or writes through a stdio stream.
struct TiffIo {
    int fd = -1;
    uint64_t size = 0; // of the file read
    FILE *file = nullptr;
    uint64_t at = 0;
    uint64_t end = 0;       // of what has been written
    int sys_errno = 0;      // of a failed read or write, else 0
    char message[200] = {}; // libtiff's first error
    std::string name;       // the file's, which libtiff puts before some of its messages

    TiffIo(int read_fd, uint64_t file_size) : fd(read_fd), size(file_size) {}
    explicit TiffIo(FILE *write_to) : file(write_to) {}
};

struct TiffHandle {
    TIFF *tif = nullptr;
    explicit TiffHandle(TIFF *t) : tif(t) {}
    TiffHandle(TiffHandle &&o) noexcept : tif(o.tif) { o.tif = nullptr; }
    TiffHandle(const TiffHandle &) = delete;
    TiffHandle &operator=(const TiffHandle &) = delete;
    ~TiffHandle() {
        if (tif != nullptr)
            TIFFClose(tif);
    }
};

// Opens the first image of the file behind io for reading, or null (io.message says why).
// No single allocation libtiff makes for it may exceed what the file's size can explain.
TIFF *open_tiff_reader(const std::string &path, TiffIo &io);

// Opens io.file for writing a TIFF, or null; a BigTIFF when `big` (past 4 GiB).
TIFF *open_tiff_writer(const std::string &path, TiffIo &io, bool big);

// The reason of a "PATH: reason" line for a failed libtiff call: `what`, and libtiff's words.
std::string tiff_reason(const TiffIo &io, const std::string &what);

} // namespace vesk::host

#endif
