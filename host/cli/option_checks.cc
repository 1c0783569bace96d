/*
 * Builds the validators that CLI11 runs on each option's text while parsing. Each returns an empty
 * string to accept the value or a message to refuse it, and most only judge: one_of also rewrites
 * the value, from a word to its number. The numeric checks go through parse_all, so they share one
 * strict idea of what a number is.
 */
#include "host/cli/option_checks.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "host/steps/scan_procedure.h"

namespace vesk::host::option_checks {

namespace {

// The whole of text as a number.
template <typename T, typename... Format>
bool parse_all(std::string_view text, T &v, Format... format) {
    // from_chars stops at the first character it cannot use, so "12x" leaves stop short of end and
    // is refused. It takes no leading blank or plus sign, and reports empty text or an overflow
    // through ec.
    const char *end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, v, format...);
    return ec == std::errc() && stop == end;
}

// A number that accepts takes: any other value "is not" what.
template <typename T, typename Accepts>
CLI::Validator number(const char *name, Accepts accepts, const std::string &what) {
    // The lambda copies accepts and what, because the validator outlives this call.
    return CLI::Validator(
        [accepts, what](std::string &value) -> std::string {
            T v = 0;
            if (parse_all(value, v) && accepts(v))
                return "";
            return "'" + value + "' is not " + what;
        },
        "", name);
}

// The words that stand for the codes, as the procedures' contract names them.
template <typename Code, size_t N> CodeWords words_of(const Code (&codes)[N]) {
    CodeWords words;
    for (Code code : codes)
        words.emplace_back(names_of(code).key, int(code));
    return words;
}

// The message of the seconds validator spells this limit out as 2000000, so the two must change
// together.
constexpr double MAX_TIMEOUT_SECONDS = 2e6; // what the run's millisecond clock can hold
constexpr unsigned MAX_JOBS = 1024;
constexpr uint32_t MAX_RAW_SIDE = 65535;

} // namespace

CodeWords standard_words() {
    return words_of(STANDARDS);
}

CodeWords action_words() {
    return words_of(ACTIONS);
}

std::string joined(const CodeWords &words, const char *between, const char *before_last) {
    std::string text;
    // The first word gets no separator, even when it is also the last. With exactly two words only
    // before_last is used.
    for (size_t i = 0; i < words.size(); i++)
        text += (i == 0 ? "" : i + 1 == words.size() ? before_last : between) + words[i].first;
    return text;
}

CLI::Validator one_of(CodeWords names) {
    const std::string list = joined(names, ", ", ", ");
    return CLI::Validator(
        [names, list](std::string &value) -> std::string {
            // Only the typed text is lowered, so the names themselves must be in lower case to
            // match. The unsigned char parameter matters, as tolower is undefined for negative
            // values other than EOF.
            std::string key = value;
            std::transform(key.begin(), key.end(), key.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            for (const auto &n : names)
                if (n.first == key) {
                    // CLI11 goes on with this text, so the option must be registered with
                    // transform for its integer or enum to receive the number. A number typed by
                    // the user matches no word and is refused.
                    value = std::to_string(n.second);
                    return "";
                }
            return "'" + value + "' is not one of " + list;
        },
        "", "one of");
}

const CLI::Validator seconds = number<double>(
    "seconds", [](double v) { return std::isfinite(v) && v > 0 && v <= MAX_TIMEOUT_SECONDS; },
    "a number of seconds above 0 and at most 2000000");

// Parsing as unsigned refuses a minus sign outright instead of wrapping it to a huge count.
const CLI::Validator pixel_count = number<uint64_t>(
    "pixel count", [](uint64_t v) { return v > 0; },
    "a whole number of pixels from 1 to " + std::to_string(UINT64_MAX));

const CLI::Validator percentage(
    [](std::string &value) -> std::string {
        Tolerance t;
        if (parse_tolerance(value, t))
            return "";
        // Parsed again only to choose the message: a number within 0 to 100 that parse_tolerance
        // refused is reported as having too many decimal places.
        double v = 0;
        if (parse_all(value, v) && v >= 0 && v <= 100)
            return "'" + value + "' has more decimal places than the " +
                   std::to_string(MAX_TOLERANCE_PLACES) + " a tolerance keeps";
        return "'" + value + "' is not a percentage from 0 to 100";
    },
    "", "percentage");

CLI::Validator video_time(bool zero_too) {
    // from_chars also reads "inf", and there is no upper bound here to stop it, hence isfinite.
    return number<double>(
        "seconds", [zero_too](double v) { return std::isfinite(v) && (zero_too ? v >= 0 : v > 0); },
        std::string("a number of seconds ") + (zero_too ? "from 0" : "above 0"));
}

const CLI::Validator job_count = number<unsigned>(
    "jobs", [](unsigned v) { return v >= 1 && v <= MAX_JOBS; },
    "a number of jobs from 1 to " + std::to_string(MAX_JOBS));

const char *const LIMIT_RANGE = "above the pedestal (NTSC 7.5, PAL 0) and at most 200 IRE";

std::string limit_refusal(const std::string &value) {
    return "'" + value + "' is not " + LIMIT_RANGE;
}

// PAL's pedestal is the lower.
const CLI::Validator ire_limit = number<double>(
    "IRE",
    [](double v) {
        // The standard may not be parsed yet, so the wider range applies: 5 IRE passes here, and
        // checked_limits refuses it later if the standard is NTSC, whose pedestal is 7.5.
        return limits_valid(Standard::Pal, {v, v});
    },
    LIMIT_RANGE);

bool parse_raw_size(std::string_view text, uint32_t &width, uint32_t &height) {
    // The split is at the first lower-case x, so "1920x1080x2" fails because "1080x2" is not
    // wholly a number. On failure width and height may already have been written.
    const size_t x = text.find('x');
    return x != std::string_view::npos && parse_all(text.substr(0, x), width) &&
           parse_all(text.substr(x + 1), height) && width > 0 && height > 0 &&
           width <= MAX_RAW_SIDE && height <= MAX_RAW_SIDE;
}

const CLI::Validator raw_size(
    [](std::string &value) -> std::string {
        uint32_t w = 0, h = 0;
        if (parse_raw_size(value, w, h))
            return "";
        return "'" + value + "' is not a frame size WIDTHxHEIGHT, such as 1920x1080 (each from 1 " +
               "to " + std::to_string(MAX_RAW_SIDE) + ")";
    },
    "", "frame size");

const CLI::Validator frame_rate(
    [](std::string &value) -> std::string {
        const std::string_view text = value;
        const size_t slash = text.find('/');
        double num = 0;
        uint32_t den = 1;
        // Without a slash, substr takes the whole text. The fixed format refuses exponents such as
        // "1e3", and the bound of 1e6 is on the numerator, not on the quotient.
        bool ok = parse_all(text.substr(0, slash), num, std::chars_format::fixed) &&
                  std::isfinite(num) && num > 0 && num <= 1e6;
        // A fraction needs whole numbers on both sides: "30000/1001" passes, while "29.97/1" fails
        // the floor test.
        if (ok && slash != std::string_view::npos)
            ok = parse_all(text.substr(slash + 1), den) && den > 0 && num == std::floor(num);
        if (ok)
            return "";
        return "'" + value + "' is not a frame rate above 0, such as 25, 29.97 or 30000/1001";
    },
    "", "frame rate");

} // namespace vesk::host::option_checks
