// Where the installed pieces are, found from the running executable: vesk in the prefix's bin
// folder, its helper in the helpers' folder, the plug-ins in theirs. The build tree has the same
// layout, so the command finds its pieces the same way in both.
#ifndef VESK_HOST_BASE_INSTALL_LAYOUT_H
#define VESK_HOST_BASE_INSTALL_LAYOUT_H

#include <string>

namespace vesk::host {

// The prefix the running executable is installed below; "" when /proc/self/exe cannot be read.
std::string install_prefix();

// The folder of the plug-ins, and the path of the video helper, below that prefix.
std::string installed_plugin_folder();
std::string installed_video_helper();

} // namespace vesk::host

#endif
