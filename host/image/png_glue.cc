#include "host/image/png_glue.h"

#include <cerrno>

namespace vesk::host {

void on_png_error(png_structp png, png_const_charp message) {
    auto *io = static_cast<PngIo *>(png_get_error_ptr(png));
    if (io->message[0] == 0)
        std::snprintf(io->message, sizeof io->message, "%s", message);
    png_longjmp(png, 1);
}

// Warnings are kept, not printed: the last one explains a refused IHDR.
void on_png_warning(png_structp png, png_const_charp message) {
    auto *io = static_cast<PngIo *>(png_get_error_ptr(png));
    std::snprintf(io->warning, sizeof io->warning, "%s", message);
}

void on_png_read(png_structp png, png_bytep data, size_t size) {
    auto *io = static_cast<PngIo *>(png_get_io_ptr(png));
    if (std::fread(data, 1, size, io->file) == size)
        return;
    if (std::ferror(io->file))
        io->sys_errno = errno != 0 ? errno : EIO;
    else
        io->truncated = true;
    png_error(png, "read failed");
}

} // namespace vesk::host
