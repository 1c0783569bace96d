// JPEG loading over libjpeg-turbo's libjpeg interface: 8-bit colour JPEGs, baseline or
// progressive, decoded row by row straight into the caller's memory.
//
// libjpeg reports a failure by calling our error handler, which leaves by longjmp to the
// setjmp of the call that failed. Each call into libjpeg that can fail therefore sits in a
// function of its own that holds nothing that needs a destructor.
#include "host/image/image_files.h"

// jpeglib.h needs FILE and size_t declared first.
#include <cstddef>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <sys/stat.h>

namespace vesk::host {

namespace {

// A progressive JPEG may hold any number of scans, each of which makes the decoder go over
// the whole image again: past this many (TurboJPEG's own limit) a file is taken for a bomb.
constexpr int MAX_SCANS = 500;

// Shared with libjpeg's callbacks. Plain data only: they leave by longjmp.
struct JpegErrors {
    jpeg_error_mgr mgr; // first, so that libjpeg's pointer to it is a pointer to this
    jpeg_progress_mgr progress;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX]; // the failure
    char warning[JMSG_LENGTH_MAX]; // the first harmless complaint
    bool truncated, damaged, too_many_scans;
};

JpegErrors &errors_of(j_common_ptr cinfo) {
    return *reinterpret_cast<JpegErrors *>(cinfo->err);
}

[[noreturn]] void on_jpeg_error(j_common_ptr cinfo) {
    JpegErrors &e = errors_of(cinfo);
    if (e.message[0] == 0)
        (*cinfo->err->format_message)(cinfo, e.message);
    std::longjmp(e.jump, 1);
}

// libjpeg goes on past corrupt data, filling in what it lost; an image with holes is refused
// as damaged. Complaints that lose no pixels (bytes after the image, an unknown revision) are
// kept as a warning.
void on_jpeg_message(j_common_ptr cinfo, int level) {
    if (level != -1)
        return; // trace messages
    JpegErrors &e = errors_of(cinfo);
    const int code = cinfo->err->msg_code;
    if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_MUST_RESYNC ||
        code == JWRN_HUFF_BAD_CODE || code == JWRN_BOGUS_PROGRESSION ||
        code == JWRN_NOT_SEQUENTIAL) {
        e.truncated = code == JWRN_JPEG_EOF;
        e.damaged = true;
        on_jpeg_error(cinfo);
    }
    if (e.warning[0] == 0)
        (*cinfo->err->format_message)(cinfo, e.warning);
}

void on_jpeg_progress(j_common_ptr cinfo) {
    if (cinfo->is_decompressor &&
        reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > MAX_SCANS) {
        errors_of(cinfo).too_many_scans = true;
        std::longjmp(errors_of(cinfo).jump, 1);
    }
}

int jpeg_header_c(j_decompress_ptr cinfo) {
    if (setjmp(errors_of(reinterpret_cast<j_common_ptr>(cinfo)).jump))
        return -1;
    jpeg_read_header(cinfo, TRUE);
    return 0;
}

int jpeg_start_c(j_decompress_ptr cinfo) {
    if (setjmp(errors_of(reinterpret_cast<j_common_ptr>(cinfo)).jump))
        return -1;
    cinfo->out_color_space = JCS_EXT_RGB;
    jpeg_start_decompress(cinfo);
    return 0;
}

int jpeg_rows_c(j_decompress_ptr cinfo, JSAMPARRAY rows,
                const std::function<void(uint64_t, uint64_t)> &progress) {
    if (setjmp(errors_of(reinterpret_cast<j_common_ptr>(cinfo)).jump))
        return -1;
    while (cinfo->output_scanline < cinfo->output_height) {
        // A call gives the rows of at most one band of blocks.
        if (jpeg_read_scanlines(cinfo, rows + cinfo->output_scanline,
                                cinfo->output_height - cinfo->output_scanline) > 0 &&
            progress)
            progress(cinfo->output_scanline, cinfo->output_height);
    }
    jpeg_finish_decompress(cinfo);
    return 0;
}

std::string lower_first(std::string s) {
    if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
        std::islower(static_cast<unsigned char>(s[1])))
        s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

std::string jpeg_reason(const JpegErrors &e, FILE *file) {
    if (std::ferror(file))
        return "cannot read file: " + std::string(std::strerror(errno != 0 ? errno : EIO));
    if (e.truncated)
        return "truncated JPEG data";
    if (e.too_many_scans)
        return "damaged JPEG data: more than " + std::to_string(MAX_SCANS) + " scans";
    std::string message = e.message;
    if (message.starts_with("Not a JPEG file"))
        return "not a JPEG file";
    const std::string corrupt = "Corrupt JPEG data: ";
    if (message.starts_with(corrupt))
        message.erase(0, corrupt.size());
    return "damaged JPEG data: " + lower_first(message);
}

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};

struct Decompressor {
    jpeg_decompress_struct cinfo{};
    bool created = false;
    ~Decompressor() {
        if (created)
            jpeg_destroy_decompress(&cinfo);
    }
};

} // namespace

bool load_jpeg_into(const std::string &path, const LoadOptions &opt, const PixelStorage &storage,
                    RasterView &out, std::vector<std::string> &warnings, std::string &error) {
    auto fail = [&](const std::string &reason) {
        error = path + ": " + reason;
        return false;
    };
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
    if (!file)
        return fail(std::strerror(errno));
    struct stat st;
    if (::fstat(::fileno(file.get()), &st) == 0 && S_ISDIR(st.st_mode))
        return fail("is a directory");
    if (::fstat(::fileno(file.get()), &st) == 0 && st.st_size == 0)
        return fail("empty file");

    JpegErrors errors{};
    Decompressor d;
    d.cinfo.err = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = on_jpeg_error;
    errors.mgr.emit_message = on_jpeg_message;
    errors.progress.progress_monitor = on_jpeg_progress;
    jpeg_create_decompress(&d.cinfo); // fails only on a library version mismatch
    d.created = true;
    d.cinfo.progress = &errors.progress;
    jpeg_stdio_src(&d.cinfo, file.get());
    if (jpeg_header_c(&d.cinfo) != 0)
        return fail(jpeg_reason(errors, file.get()));

    const uint32_t width = d.cinfo.image_width, height = d.cinfo.image_height;
    switch (d.cinfo.jpeg_color_space) {
    case JCS_YCbCr:
    case JCS_RGB: break;
    case JCS_GRAYSCALE:
        return fail("grey images are not supported: the filter works on RGB images");
    case JCS_CMYK:
    case JCS_YCCK:
        // Without colour management, CMYK to RGB would be a guess at the colours the filter
        // is asked to judge.
        return fail("CMYK images are not supported: the filter works on RGB images");
    default: return fail("unsupported JPEG colour model");
    }
    const uint64_t pixels = uint64_t(width) * height; // each is below 2^16
    if (pixels > opt.max_pixels)
        return fail(std::to_string(width) + " x " + std::to_string(height) +
                    " pixels exceeds the limit of " + std::to_string(opt.max_pixels) +
                    " pixels (raise it with --max-pixels)");
    if (jpeg_start_c(&d.cinfo) != 0)
        return fail(jpeg_reason(errors, file.get()));
    size_t bytes = 0;
    if (d.cinfo.output_components != 3 || d.cinfo.output_width != width ||
        d.cinfo.output_height != height || !raster_bytes(width, height, 3, bytes))
        return fail("unsupported JPEG layout");

    std::vector<JSAMPROW> rows;
    uint8_t *pixels_at = nullptr;
    try {
        rows.resize(height);
        pixels_at = storage(width, height, 3);
    } catch (const std::exception &) {
        pixels_at = nullptr;
    }
    if (pixels_at == nullptr)
        return fail("not enough memory for " + std::to_string(width) + " x " +
                    std::to_string(height) + " pixels");
    for (uint32_t y = 0; y < height; y++)
        rows[y] = pixels_at + size_t(y) * width * 3;
    if (jpeg_rows_c(&d.cinfo, rows.data(), opt.progress) != 0)
        return fail(jpeg_reason(errors, file.get()));

    if (errors.warning[0] != 0)
        warnings.push_back(path + ": " + lower_first(errors.warning));
    out = RasterView(width, height, 3, pixels_at, bytes);
    return true;
}

} // namespace vesk::host
