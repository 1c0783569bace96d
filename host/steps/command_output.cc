/*
 * Builds the command's JSON lines and writes its warnings, failures and summaries. Summaries go to
 * one shared stream, so summary_on_stderr affects only the calls that come after it;
 * report_failure prints its JSON to stdout regardless.
 */
#include "host/steps/command_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace vesk::host {

void warn(const std::string &message) {
    std::fprintf(stderr, "vesk: warning: %s\n", message.c_str());
}

std::string json_text(const nlohmann::json &j) {
    // An indent of -1 keeps the object on one line, and line breaks inside strings come out
    // escaped.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

nlohmann::json json_line(const char *type) {
    return {{"schema", JSON_SCHEMA}, {"type", type}};
}

nlohmann::json error_json(const std::string *file, const std::string &error, int status) {
    nlohmann::json j = json_line("error");
    j["file"] = file != nullptr ? nlohmann::json(*file) : nlohmann::json(nullptr);
    j["error"] = error;
    j["verdict"] = "error";
    j["status"] = status;
    return j;
}

namespace {
FILE *summary_stream = stdout;
} // namespace

void summary_on_stderr() {
    summary_stream = stderr;
}

bool summary_on_terminal() {
    return ::isatty(::fileno(summary_stream)) != 0;
}

void print_summary(const std::string &text) {
    // Cleared so that an older error is not reported as this one; if ferror finds a failure that
    // left errno at 0, EIO is named.
    errno = 0;
    FILE *to = summary_stream;
    // Flushed here because a buffered write may fail only when it is flushed.
    if (std::fputs(text.c_str(), to) < 0 || std::fflush(to) != 0 || std::ferror(to))
        throw Failure{2, std::string("cannot write to ") +
                             (to == stdout ? "standard output: " : "standard error: ") +
                             std::strerror(errno != 0 ? errno : EIO)};
}

int report_failure(const Failure &f, bool json, const std::string *input) {
    std::fprintf(stderr, "vesk: %s\n", f.message.c_str());
    if (json) {
        std::fputs(json_text(error_json(input, f.message, f.status)).c_str(), stdout);
        std::fflush(stdout);
    }
    return f.status;
}

} // namespace vesk::host
