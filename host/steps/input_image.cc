/*
 * Brings one picture into a HostCore as an image of one layer, from a file, from standard input or
 * from pixels already decoded. load_input gives the loader a storage callback, so that the image
 * is made once its size is known and decoded straight into its layer. Piped input is first spooled
 * to a temporary file, which the loader then opens like any other path. When the host refuses an
 * image, the reason waits in an ImageRefusal until the loader has returned, and is thrown then as
 * a Failure.
 */
#include "host/steps/input_image.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <unistd.h>
#include <vector>

#include "host/base/failure.h"
#include "host/base/signal_cleanup.h"
#include "host/core/progress.h"
#include "host/steps/command_output.h"
#include "hostlib/host.h"
#include "hostlib/unique_fd.h"

namespace vesk::host {

namespace {

namespace fs = std::filesystem;

// Why the host would not make an image, as a Failure.
struct ImageRefusal {
    // The size asked for, noted before the host is asked, so that a message about memory can name
    // it.
    uint32_t width = 0, height = 0;
    std::string error;
    bool out_of_memory = false;

    // path is the name to show the user, which for piped input is not the path that was opened.
    Failure failure(const std::string &path) const {
        if (out_of_memory)
            return no_memory(path, std::to_string(width) + " x " + std::to_string(height) +
                                       " pixels (" + error + ")");
        return {2, path + ": " + error};
    }
};

// Makes the image and its layer for width x height pixels of the given channels into li;
// their pixels, or null with why in refusal.
uint8_t *make_image(HostCore &core, const std::string &name, uint32_t width, uint32_t height,
                    uint32_t channels, LoadedImage &li, ImageRefusal &refusal,
                    SharedBuffer *reused = nullptr) {
    // Set before the host is asked, so li and refusal hold the size even when no image comes of
    // it.
    li.width = refusal.width = width;
    li.height = refusal.height = height;
    // An ENOMEM left by an earlier call would otherwise pass for this one's.
    errno = 0;
    const OneLayerImage made = core.create_one_layer_image(
        name, width, height, channels == 4 ? RGBA_IMAGE : RGB_IMAGE, refusal.error, reused);
    // errno counts only when there are no pixels: a call that succeeds may leave it set.
    refusal.out_of_memory = made.pixels == nullptr && errno == ENOMEM;
    li.image = made.image;
    li.layer = made.layer;
    return made.pixels;
}

// count is in pixels, not bytes. With 4 channels, pixel 2 goes from bytes 8 to 10 of pixels to
// bytes 6 to 8 of rgb, and its fourth byte is dropped.
void copy_colours(uint8_t *rgb, const uint8_t *pixels, uint32_t channels, size_t count) {
    if (channels == 3) {
        std::memcpy(rgb, pixels, count * 3);
        return;
    }
    for (size_t i = 0; i < count; i++)
        std::memcpy(rgb + i * 3, pixels + i * channels, 3);
}

const char *const STDIN_NAME = "standard input";

// The search goes on after the inserted text, so a `to` that contains `from` is not replaced
// again. from must not be empty: it would match at every step and the loop would not end.
void replace_all(std::string &text, const std::string &from, const std::string &to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

// Standard input, copied into a file that has no name once it is whole: the loaders read it
// through /proc/self/fd, and nothing is left behind however the command ends.
class StdinCopy {
  public:
    // Reads standard input to its end here, so path() names a complete copy as soon as the object
    // exists.
    explicit StdinCopy(uint64_t max_pixels) {
        if (::isatty(STDIN_FILENO) == 1)
            throw Failure{2, std::string(STDIN_NAME) + ": is a terminal; pipe an image into it"};
        // The division tests for overflow before the product is formed. With 1,000,000 pixels at
        // 16 bytes each the limit is 16,000,000 bytes plus METADATA_LIMIT; a max_pixels too large
        // for the sum gives UINT64_MAX.
        const uint64_t limit = max_pixels > (UINT64_MAX - METADATA_LIMIT) / STDIN_BYTES_A_PIXEL
                                   ? UINT64_MAX
                                   : max_pixels * STDIN_BYTES_A_PIXEL + METADATA_LIMIT;
        std::string spool;
        fd_.reset(scratch_file("", spool, STDIN_NAME));
        {
            // Held across both calls, so that the clean-up does not run while the record still
            // names a file that is gone. The open descriptor keeps the contents reachable without
            // a name.
            auto hold = hold_signal_cleanup();
            ::unlink(spool.c_str());
            untrack_temporary(spool);
        }
        std::vector<uint8_t> buffer(1 << 20);
        uint64_t total = 0;
        for (;;) {
            const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                throw Failure{2, std::string(STDIN_NAME) + ": " + std::strerror(errno)};
            if (got == 0)
                break;
            total += uint64_t(got);
            // Tested before the block is written, so the copy does not grow past the limit; input
            // of exactly limit bytes passes.
            if (total > limit)
                throw Failure{2, std::string(STDIN_NAME) + ": more than " + std::to_string(limit) +
                                     " bytes, more than an image of " + std::to_string(max_pixels) +
                                     " pixels holds (raise it with --max-pixels)"};
            // write may take less than it was given: if 4096 bytes of a block went out, the next
            // call starts at byte 4096.
            for (ssize_t put = 0; put < got;) {
                const ssize_t n = ::write(fd_.get(), buffer.data() + put, size_t(got - put));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    throw Failure{2, std::string(STDIN_NAME) +
                                         ": cannot keep a copy: " + std::strerror(errno)};
                put += n;
            }
        }
        // Opening this path on Linux starts a regular file at its first byte, so fd_ needs no
        // rewinding after the writes. The path holds for this process, while fd_ is open.
        path_ = "/proc/self/fd/" + std::to_string(fd_.get());
    }
    const std::string &path() const { return path_; }

  private:
    vesk::UniqueFd fd_;
    std::string path_;
};

} // namespace

// The caller owns the descriptor and the removal of the file. A TMPDIR that is not an absolute
// path is passed over for /tmp; path is set only on success.
int scratch_file(const std::string &suffix, std::string &path, const std::string &what) {
    const char *tmp = std::getenv("TMPDIR");
    std::string name =
        std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/vesk-XXXXXX" + suffix;
    // Held from before the file exists until it is recorded, so that a signal between the two
    // leaves no file the clean-up does not know.
    auto hold = hold_signal_cleanup();
    // The suffix length tells mkostemps where the six X's end. It writes the chosen letters into
    // name itself, which is the real path from here on.
    const int fd = ::mkostemps(name.data(), int(suffix.size()), O_CLOEXEC);
    if (fd < 0)
        throw Failure{2, what + ": cannot make a temporary file in " +
                             fs::path(name).parent_path().string() + ": " + std::strerror(errno)};
    track_temporary(name);
    path = name;
    return fd;
}

LoadedImage load_input(HostCore &core, const std::string &given, uint64_t max_pixels, bool opaque,
                       bool quiet, const std::function<void(uint32_t, uint32_t)> &sized) {
    // Lives to the end of the function, because the loader opens the copy through its descriptor.
    std::optional<StdinCopy> copy;
    if (given == "-")
        copy.emplace(max_pixels);
    const std::string path = copy ? copy->path() : given;
    const std::string shown = copy ? STDIN_NAME : given; // in messages
    const std::string name = copy ? STDIN_NAME : fs::path(path).filename().string();
    LoadedImage li;
    ImageRefusal refusal;
    std::vector<uint8_t> with_alpha;
    // Called by the loader for memory to decode into. A null return means the host refused, with
    // the reason in refusal.
    auto storage = [&](uint32_t width, uint32_t height, uint32_t channels) -> uint8_t * {
        if (sized)
            sized(width, height);
        if (opaque && channels == 4) {
            // Widened before multiplying: 40000 x 30000 x 4 is 4,800,000,000, more than 32 bits
            // hold.
            with_alpha.resize(size_t(width) * height * 4);
            return with_alpha.data();
        }
        return make_image(core, name, width, height, channels, li, refusal);
    };
    RasterView loaded;
    std::vector<std::string> warnings;
    std::string error;
    LoadOptions options;
    options.max_pixels = max_pixels;
    // A check writes no image: only a run keeps the input's metadata and 16-bit samples.
    options.keep_16_bit = !opaque;
    TerminalProgress bar(!quiet);
    bar.init("Reading " + name);
    options.progress = [&bar](uint64_t done, uint64_t total) { bar.update(double(done) / total); };
    const bool loaded_ok =
        opaque ? load_image_into(path, options, storage, loaded, warnings, error)
               : load_image_into(path, options, storage, loaded, li.extras, warnings, error);
    bar.finish(); // its line ended before any warning
    // The loader knows the copy by its /proc path; its messages are reworded before any is thrown
    // or shown.
    if (copy) {
        replace_all(error, path, shown);
        for (std::string &w : warnings)
            replace_all(w, path, shown);
    }
    if (!loaded_ok) {
        // An empty refusal means the loader itself failed and error says why. Otherwise storage
        // returned null, and the refusal tells more: the size, and whether memory ran out.
        if (refusal.error.empty())
            throw Failure{2, error};
        throw refusal.failure(shown);
    }
    for (const std::string &w : warnings)
        warn(w);
    // Filled only for an opaque load of 4 channels, for which storage made no image; the RGB one
    // is made now.
    if (!with_alpha.empty()) {
        uint8_t *rgb = make_image(core, name, loaded.width, loaded.height, 3, li, refusal);
        if (rgb == nullptr)
            throw refusal.failure(shown);
        const size_t count = size_t(loaded.width) * loaded.height;
        copy_colours(rgb, with_alpha.data(), 4, count);
        // Stops at the first pixel of alpha 0, since filling li.alpha ends the loop. Alphas of 255
        // and 128 alone leave it empty; one 0 among them keeps the alpha of all the pixels.
        for (size_t i = 0; i < count && li.alpha.empty(); i++)
            if (with_alpha[i * 4 + 3] == 0) {
                li.alpha.resize(count);
                for (size_t k = 0; k < count; k++)
                    li.alpha[k] = with_alpha[k * 4 + 3];
            }
    }
    return li;
}

LoadedImage colours_image(HostCore &core, const RasterView &pixels, const std::string &file,
                          SharedBuffer *reused) {
    LoadedImage li;
    ImageRefusal refusal;
    uint8_t *rgb = make_image(core, fs::path(file).filename().string(), pixels.width, pixels.height,
                              3, li, refusal, reused);
    if (rgb == nullptr)
        throw refusal.failure(file);
    copy_colours(rgb, pixels.pixels, pixels.channels, size_t(pixels.width) * pixels.height);
    return li;
}

// alpha_step lets the alpha lie in a plane of its own (1) or among RGBA pixels (4, with alpha at
// the first pixel's fourth byte): pixel 5 then reads alpha[5] or alpha[20].
LoadedImage colours_image(HostCore &core, const RasterView &pixels, const uint8_t *alpha,
                          size_t alpha_step, const std::string &file) {
    if (alpha == nullptr)
        return colours_image(core, pixels, file);
    LoadedImage li;
    ImageRefusal refusal;
    uint8_t *rgba = make_image(core, fs::path(file).filename().string(), pixels.width,
                               pixels.height, 4, li, refusal);
    if (rgba == nullptr)
        throw refusal.failure(file);
    const size_t count = size_t(pixels.width) * pixels.height;
    for (size_t i = 0; i < count; i++) {
        std::memcpy(rgba + i * 4, pixels.pixels + i * pixels.channels, 3);
        rgba[i * 4 + 3] = alpha[i * alpha_step];
    }
    return li;
}

RasterView keep_pixels(HostCore &core, const LoadedImage &li, const std::string &file) {
    std::string error;
    const uint8_t *kept = core.keep_pixels(li.layer, error);
    if (kept == nullptr)
        throw Failure{2, file + ": " + error};
    // Looked up after keep_pixels has succeeded for the same layer. The view takes its pixels from
    // kept, and only the channel count and the length from the layer.
    const Layer &l = *core.layer(li.layer);
    return RasterView(li.width, li.height, l.bpp, kept, l.pixels.size());
}

// Points at the layer's buffer without asking the core to keep it, so l must outlive the view, and
// a later write to the layer is not guarded against as in keep_pixels.
RasterView layer_view(const Layer &l) {
    return RasterView(l.width, l.height, l.bpp, l.pixels.data(), l.pixels.size());
}

} // namespace vesk::host
