#include "host/image/png_glue.h"

#include <cerrno>

namespace vesk::host {

namespace {

bool append_bytes(std::vector<uint8_t> &to, const uint8_t *data, size_t size) noexcept {
    try {
        to.insert(to.end(), data, data + size);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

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

void on_png_write(png_structp png, png_bytep data, size_t size) {
    auto *io = static_cast<PngIo *>(png_get_io_ptr(png));
    if (io->file != nullptr) {
        if (std::fwrite(data, 1, size, io->file) == size)
            return;
        io->sys_errno = errno != 0 ? errno : EIO;
    } else {
        if (append_bytes(*io->memory, data, size))
            return;
        io->sys_errno = ENOMEM;
    }
    png_error(png, "write failed");
}

void on_png_flush(png_structp) {}

} // namespace vesk::host
