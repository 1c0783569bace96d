// What the vesk command writes to its streams: warnings on stderr, the summary on stdout.
#ifndef VESK_HOST_COMMAND_OUTPUT_H
#define VESK_HOST_COMMAND_OUTPUT_H

#include <nlohmann/json.hpp>
#include <string>

namespace vesk::host {

void warn(const std::string &message);

// One line of JSON; bytes that are not UTF-8 (in a file name) become U+FFFD rather than end
// the command.
std::string json_text(const nlohmann::json &j);

// Writes the summary; one that cannot be written is a failure.
void print_summary(const std::string &text);

// From now on, summaries go to stderr: stdout has carried an image.
void summary_on_stderr();
// Whether summaries go to a terminal, which a progress bar shares.
bool summary_on_terminal();

} // namespace vesk::host

#endif
