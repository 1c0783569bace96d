// The inputs of a batch: those named on the command line, then those of a list file, one path a
// line, for lists too long for a command line.
#ifndef VESK_HOST_INPUT_LIST_H
#define VESK_HOST_INPUT_LIST_H

#include <string>
#include <vector>

namespace vesk::host {

// named, then the lines of the file from ("-": standard input; "": none). Empty lines are
// skipped and a line's closing carriage return dropped. A path with a newline (or a NUL) is
// refused, for each input is one line of the output; so is a list that names no input. Throws
// a Failure of status 2, as is "-" among the named with a list from standard input as well.
std::vector<std::string> batch_inputs(const std::vector<std::string> &named,
                                      const std::string &from);

} // namespace vesk::host

#endif
