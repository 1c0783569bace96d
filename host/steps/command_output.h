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

// The version of the JSON lines' shapes (docs/vesk-output.schema.json), which every line names.
inline constexpr const char *JSON_SCHEMA = "vesk/1";
// A line's first keys: the schema and the line's type (result, summary, error or procedure).
nlohmann::json json_line(const char *type);
// The line of work that could not be done: of its input (null when the work has none), the
// error and the status; a frame's adds its frame and time.
nlohmann::json error_json(const std::string *file, const std::string &error, int status);

// Writes the summary; one that cannot be written is a failure.
void print_summary(const std::string &text);

// From now on, summaries go to stderr: stdout has carried an image.
void summary_on_stderr();
// Whether summaries go to a terminal, which a progress bar shares.
bool summary_on_terminal();

// Prints the failure, with JSON when asked (its input's, when the work has one), and returns
// its status.
int report_failure(const Failure &f, bool json, const std::string *input = nullptr);

// Runs a command's body: its failures, lack of memory and any other exception end it after one
// message, with status 2: the work could not be done, whatever stopped it (a plug-in's run that
// failed is 1 inside, where a dialog's batch tells it from an unusable input). what names the
// work in messages; guarded's is its input, which the JSON error names too.
template <typename Body>
int guarded_as(const std::string *input, const std::string &what, bool json, Body body) {
    try {
        return body();
    } catch (const Failure &f) {
        return report_failure({2, f.message}, json, input);
    } catch (const std::bad_alloc &) {
        return report_failure(no_memory(what, "the work on it"), json, input);
    } catch (const std::system_error &e) {
        if (lack_of_memory(e.code()))
            return report_failure(no_memory(what, "another thread"), json, input);
        return report_failure({2, what + ": " + e.what()}, json, input);
    } catch (const std::exception &e) {
        return report_failure({2, what + ": " + e.what()}, json, input);
    }
}
template <typename Body> int guarded(const std::string &file, bool json, Body body) {
    return guarded_as(&file, file, json, body);
}
// A batch's or a listing's: a failure that ends it is no one input's.
template <typename Body> int guarded_batch(const std::string &what, bool json, Body body) {
    return guarded_as(nullptr, what, json, body);
}

} // namespace vesk::host

#endif
