// The JSON objects a command printed, one a line.
#ifndef VESK_TESTS_JSON_LINES_H
#define VESK_TESTS_JSON_LINES_H

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

inline std::vector<nlohmann::json> json_lines(const std::string &text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// The same without a video's events, which come between its frames and its summary.
inline std::vector<nlohmann::json> json_lines_but_events(const std::string &text) {
    std::vector<nlohmann::json> lines;
    for (nlohmann::json &j : json_lines(text))
        if (j.value("type", "") != "event")
            lines.push_back(std::move(j));
    return lines;
}

#endif
