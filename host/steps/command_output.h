// What the vesk command writes to its streams: warnings and failures on stderr, the summary on
// stdout; a failure also as one JSON object on stdout when the command prints JSON.
#ifndef VESK_HOST_COMMAND_OUTPUT_H
#define VESK_HOST_COMMAND_OUTPUT_H

#include <exception>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "host/base/failure.h"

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

// Prints the failure, with JSON when asked, and returns its status.
int report_failure(const Failure &f, bool json);

// Runs a command's body: its failures, lack of memory and any other exception end it with their
// status, after one message.
template <typename Body> int guarded(const std::string &file, bool json, Body body) {
    try {
        return body();
    } catch (const Failure &f) {
        return report_failure(f, json);
    } catch (const std::bad_alloc &) {
        return report_failure(no_memory(file, "the work on it"), json);
    } catch (const std::system_error &e) {
        if (lack_of_memory(e.code()))
            return report_failure(no_memory(file, "another thread"), json);
        return report_failure({2, file + ": " + e.what()}, json);
    } catch (const std::exception &e) {
        return report_failure({2, file + ": " + e.what()}, json);
    }
}

} // namespace vesk::host

#endif
