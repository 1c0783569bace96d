// What the PNG loader's calls into libpng share: the record its callbacks reach, the
// callbacks, a handle that frees libpng's structures, and libpng's failures turned into
// one-line reasons. (The writer calls zlib itself.)
//
// libpng reports a failure by a longjmp to the setjmp of the call that failed. Each call into
// libpng that can fail therefore sits in a function of its own that holds nothing that needs a
// destructor and changes no local after setjmp; the C++ objects live in its callers, whose
// frames the jump does not cross.
#ifndef VESK_HOST_PNG_GLUE_H
#define VESK_HOST_PNG_GLUE_H

#include <png.h>

#include <cstdio>
#include <string>

namespace vesk::host {

// Shared with libpng's callbacks. Plain data only: libpng leaves its frames by longjmp.
struct PngIo {
    FILE *file;        // the file read
    int sys_errno;     // errno of a failed read, else 0
    bool truncated;    // the input ended early
    char message[200]; // libpng's first error
    char warning[200]; // libpng's last warning
};

// The error and warning callbacks keep libpng's words in the PngIo given as the error pointer.
[[noreturn]] void on_png_error(png_structp png, png_const_charp message);
void on_png_warning(png_structp png, png_const_charp message);

// Reads from io->file; a short read leaves by png_error, with io saying why.
void on_png_read(png_structp png, png_bytep data, size_t size);

// Turns what libpng reported in io into the reason of a "PATH: reason" line.
std::string png_read_reason(const PngIo &io);

struct PngReadHandle {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngReadHandle() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

} // namespace vesk::host

#endif
