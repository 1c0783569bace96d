#include "host/image/png_glue.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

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

namespace {

std::string lower_first(std::string s) {
    // "Image width is zero" reads better mid-sentence; chunk names such as "IDAT" stay.
    if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
        std::islower(static_cast<unsigned char>(s[1])))
        s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

} // namespace

std::string png_read_reason(const PngIo &io) {
    if (io.truncated)
        return "truncated PNG data";
    if (io.sys_errno != 0)
        return "cannot read file: " + std::string(std::strerror(io.sys_errno));
    std::string message = io.message;
    // libpng puts the chunk's name first, "IHDR: CRC error", and a name that is not four
    // letters as "[D7]..."; such a name means nothing to a user and is dropped.
    std::string chunk;
    const size_t colon = message.find(": ");
    if (colon != std::string::npos && colon >= 4 && message.find(' ') > colon) {
        chunk = message.substr(0, colon);
        message.erase(0, colon + 2);
        const bool letters =
            chunk.size() == 4 && std::all_of(chunk.begin(), chunk.end(), [](char c) {
                return std::isalpha(static_cast<unsigned char>(c));
            });
        if (!letters)
            chunk.clear();
    }
    const std::string tag = " (libpng)"; // in some of its zlib messages
    if (message.size() > tag.size() && message.ends_with(tag))
        message.resize(message.size() - tag.size());
    if (message == "CRC error")
        return "PNG checksum error in " + (chunk.empty() ? std::string("a chunk") : chunk);
    if (message == "Invalid IHDR data" && io.warning[0] != 0)
        return "damaged PNG header: " + lower_first(io.warning);
    return "damaged PNG data" + (chunk.empty() ? std::string() : " in " + chunk) + ": " +
           lower_first(message);
}

} // namespace vesk::host
