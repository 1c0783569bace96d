/*
 * Tests paths, standard output and the display before a command starts, and throws at the first
 * test that fails, so a plain return means the caller may go on. check_image_output goes through
 * check_output, which takes the suffix from lower_extension and compares the output with the input
 * by same_file. Nothing is kept between calls: a folder or file can still change before the output
 * is written.
 */
#include "host/steps/preflight.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "host/base/failure.h"
#include "host/base/file_util.h"

// Last: its macros (Status, None, True) must not reach the headers above.
#include <X11/Xlib.h>

namespace vesk::host {

namespace fs = std::filesystem;

namespace {

// Where a path leads once every symbolic link on it is followed, even to a file that is not
// there yet.
fs::path resolved(fs::path p) {
    std::error_code ec;
    p = fs::absolute(p, ec);
    // weakly_canonical does not follow a link whose target is missing, so links at the end of the
    // path are followed by hand here. The limit of 40 ends a ring of links.
    for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); hops++) {
        fs::path target = fs::read_symlink(p, ec);
        if (ec)
            break;
        // A relative target counts from the link's own folder: /a/out.png pointing to ../b/x.png
        // becomes /a/../b/x.png, which weakly_canonical then tidies.
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    return fs::weakly_canonical(p, ec);
}

} // namespace

std::string lower_extension(const std::string &path) {
    std::string ext = fs::path(path).extension().string();
    // tolower is undefined for negative values, which a plain char can hold for bytes above 127;
    // hence the unsigned char.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

bool same_file(const std::string &a, const std::string &b) {
    std::error_code ec;
    // equivalent compares the files themselves, so it sees hard links, but it needs files that
    // exist; otherwise the resolved paths are compared.
    if (fs::exists(a, ec) && fs::exists(b, ec))
        return fs::equivalent(a, b, ec);
    return resolved(a) == resolved(b);
}

void check_output(const std::string &path, const std::string &input, const char *what,
                  std::initializer_list<const char *> extensions) {
    std::string ext = lower_extension(path);
    bool known =
        std::any_of(extensions.begin(), extensions.end(), [&](const char *e) { return ext == e; });
    if (!known) {
        std::string list;
        for (const char *e : extensions)
            list += std::string(list.empty() ? "" : " or ") + e;
        throw Failure{2, path + ": unknown " + what + " extension (use " + list + ")"};
    }
    if (same_file(input, path))
        throw Failure{2, path + ": the " + std::string(what) + " would overwrite the input"};
    fs::path parent = fs::path(path).parent_path();
    // out.png alone has no parent path, and stat of an empty path fails.
    if (parent.empty())
        parent = ".";
    struct stat st;
    if (::stat(parent.c_str(), &st) != 0)
        throw Failure{2, path + ": folder " + parent.string() + ": " + std::strerror(errno)};
    if (!S_ISDIR(st.st_mode))
        throw Failure{2, path + ": " + parent.string() + " is not a folder"};
    if (::access(parent.c_str(), W_OK) != 0)
        throw Failure{2, path + ": folder " + parent.string() + " is not writable"};
    std::error_code ec;
    if (fs::is_directory(path, ec))
        throw Failure{2, path + ": is a folder"};
    std::string target, reason;
    if (!output_target(path, target, reason))
        throw Failure{2, path + ": " + reason};
}

void refuse_folder_input(const std::string &input, const char *command) {
    std::error_code ec;
    if (input == "-" || !fs::is_directory(input, ec))
        return;
    std::string folder = input;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    throw Failure{2, input + ": is a folder: name the images in it, as in vesk " + command + " " +
                         folder + "/*.png, or list them in a file for --from"};
}

void check_image_output(const std::string &path, const std::string &input) {
    check_output(path, input, "output", {".png", ".tif", ".tiff", ".ora"});
}

void check_stdout_output(bool json) {
    if (json)
        throw Failure{2, "-o - writes the image to standard output, where --json would print "
                         "its summary too: write the image to a file, or leave out --json"};
    if (::isatty(STDOUT_FILENO) == 1)
        throw Failure{2, "-o - writes a PNG to standard output, which is a terminal: pipe it "
                         "into a program or redirect it to a file"};
}

void check_display() {
    const char *name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0')
        throw Failure{2,
                      "--interactive shows a dialog and needs a display, but DISPLAY is not set"};
    // A set DISPLAY does not prove that a server answers, so a connection is opened and closed at
    // once.
    Display *display = XOpenDisplay(name);
    if (display == nullptr)
        throw Failure{2, std::string("--interactive shows a dialog, but the display '") + name +
                             "' cannot be opened"};
    XCloseDisplay(display);
}

} // namespace vesk::host
