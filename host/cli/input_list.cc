/*
 * Gathers a batch's inputs into one ordered vector: the named paths first, then the list's lines,
 * read whole into memory before they are split. The checks on the paths run last, over both
 * sources together, so one bad path or an empty result refuses the batch before any input is
 * worked on. Duplicates are kept.
 */
#include "host/cli/input_list.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/base/failure.h"

namespace vesk::host {

namespace {

std::string read_list(const std::string &from) {
    FILE *f = from == "-" ? stdin : std::fopen(from.c_str(), "rb");
    const std::string name = from == "-" ? "standard input" : from;
    if (f == nullptr)
        throw Failure{2, "--from " + name + ": " + std::strerror(errno)};
    std::string text;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    const bool failed = std::ferror(f) != 0;
    // errno is saved before fclose, which may change it, and ferror is asked while the stream is
    // still open.
    const int error = errno;
    if (f != stdin)
        std::fclose(f);
    if (failed)
        throw Failure{2, "--from " + name + ": " + std::strerror(error)};
    return text;
}

void refuse_unprintable(const std::string &path) {
    if (path.find('\n') != std::string::npos)
        throw Failure{2, "a file name with a newline cannot be one line of the output: refused"};
    if (path.find('\0') != std::string::npos)
        throw Failure{2, "--from: a line holds a NUL byte, which no file name has"};
}

} // namespace

std::vector<std::string> batch_inputs(const std::vector<std::string> &named,
                                      const std::string &from) {
    std::vector<std::string> inputs = named;
    // The list and the image would both consume the same stream, so this is refused before
    // anything is read.
    if (from == "-" && std::find(named.begin(), named.end(), "-") != named.end())
        throw Failure{2, "--from - reads the list from standard input, which cannot also be "
                         "the input \"-\": name the list's file, or the image's"};
    if (!from.empty()) {
        const std::string text = read_list(from);
        // For "a\r\n\nb" the first line ends at 2 and gives "a", the second is empty and skipped,
        // and the third has no newline, so it ends at the size, 5, and gives "b"; start becomes 6
        // and the loop ends.
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // A line of blanks is a blank line (a list's padding), not a file named so.
            if (line.find_first_not_of(" \t") != std::string::npos)
                inputs.push_back(std::move(line));
            start = end + 1;
        }
    }
    for (const std::string &path : inputs)
        refuse_unprintable(path);
    // A list of nothing but blank lines also ends here.
    if (inputs.empty())
        throw Failure{2, "--from " + from + " names no input"};
    return inputs;
}

} // namespace vesk::host
