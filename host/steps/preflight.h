// The refusals of the vesk command that are known before any work is done: outputs that cannot
// be written, and a dialog without a display. Each throws a Failure of status 2.
#ifndef VESK_HOST_PREFLIGHT_H
#define VESK_HOST_PREFLIGHT_H

#include <initializer_list>
#include <string>

namespace vesk::host {

// The extension of path, in lower case, with its dot.
std::string lower_extension(const std::string &path);

// By path, symbolic link or hard link, even for a file that is not there yet.
bool same_file(const std::string &a, const std::string &b);

// Refuses an output of another extension than these, one that would overwrite the input, or
// one whose folder cannot take it; what names it in messages ("output", "mask").
void check_output(const std::string &path, const std::string &input, const char *what,
                  std::initializer_list<const char *> extensions);

// Refuses a folder named as the one input, saying how to name the images in it: a glob of them
// or a list. command is the sub-command, for the example.
void refuse_folder_input(const std::string &input, const char *command);

// check_output for an image output: .png, .tif, .tiff or .ora.
void check_image_output(const std::string &path, const std::string &input);

// Refuses "-o -" (a PNG on standard output) when standard output is a terminal, or with json,
// whose summary would go there too.
void check_stdout_output(bool json);

// Refuses to show a dialog when no display answers.
void check_display();

} // namespace vesk::host

#endif
