/*
 * Derives the prefix from the running executable's path by cutting known folders off its end; the
 * other functions append build-time folders to it.
 */
#include "host/base/install_layout.h"

#include <filesystem>
#include <system_error>

#if !defined(VESK_PLUGIN_RELDIR) || !defined(VESK_HELPER_RELDIR)
#error "the build defines VESK_PLUGIN_RELDIR and VESK_HELPER_RELDIR, below the install prefix"
#endif

namespace vesk::host {

namespace fs = std::filesystem;

std::string install_prefix() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return "";
    // vesk is in PREFIX/bin, its helper in PREFIX/VESK_HELPER_RELDIR.
    const std::string dir = exe.parent_path().string();
    // With libexec/vesk as the helper folder, /usr/libexec/vesk gives /usr; the leading slash
    // keeps /usr/mylibexec/vesk from matching.
    const std::string helper_dir = std::string("/") + VESK_HELPER_RELDIR;
    if (dir.size() > helper_dir.size() && dir.ends_with(helper_dir))
        return dir.substr(0, dir.size() - helper_dir.size());
    // Any other folder counts as one level below the prefix: /usr/bin/vesk gives /usr.
    return exe.parent_path().parent_path().string();
}

std::string installed_plugin_folder() {
    const std::string prefix = install_prefix();
    return prefix.empty() ? "" : (fs::path(prefix) / VESK_PLUGIN_RELDIR).string();
}

std::string installed_video_helper() {
    return (fs::path(install_prefix()) / VESK_HELPER_RELDIR / "vesk-video").string();
}

} // namespace vesk::host
