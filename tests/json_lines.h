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

#endif
