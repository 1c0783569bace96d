// The checks of the vesk command's option values, as CLI11 validators. Each refusal names the
// value and what is allowed; CLI11 puts the option's name in front.
#ifndef VESK_HOST_CLI_OPTION_CHECKS_H
#define VESK_HOST_CLI_OPTION_CHECKS_H

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::host::option_checks {

// The words that stand for the standards and the actions, with their numbers, in code order.
using CodeWords = std::vector<std::pair<std::string, int>>;
CodeWords standard_words();
CodeWords action_words();

// "a, b or c" with ", " and " or ", "a|b|c" with "|" twice.
std::string joined(const CodeWords &words, const char *between, const char *before_last);

// A word of words, in any case, turned into its number.
CLI::Validator one_of(CodeWords words);

extern const CLI::Validator seconds;     // --timeout: above 0, up to 2000000
extern const CLI::Validator pixel_count; // a whole number from 1
extern const CLI::Validator percentage;  // from 0 to 100 (parse_tolerance, config.h)
extern const CLI::Validator job_count;   // from 1 to 1024

// A time in a video: from 0 for a start, above 0 for a duration.
CLI::Validator video_time(bool zero_too);

// The limits take any number that some standard accepts; the standard's pedestal is checked
// once the standard is known, with limit_refusal's words.
extern const char *const LIMIT_RANGE;
extern const CLI::Validator ire_limit;
std::string limit_refusal(const std::string &value);

// "WxH": whole numbers of pixels from 1, each within what a frame's size can hold.
bool parse_raw_size(std::string_view text, uint32_t &width, uint32_t &height);
extern const CLI::Validator raw_size;

// A number of frames a second, or a fraction of two ("30000/1001").
extern const CLI::Validator frame_rate;

} // namespace vesk::host::option_checks

#endif
