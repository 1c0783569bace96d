#include "host/steps/config.h"

#include <algorithm>
#include <cstdlib>

namespace vesk::host {

double Tolerance::percent() const {
    return std::strtod(text.c_str(), nullptr);
}

// Digits, an optional point and more digits, an optional exponent: the digits make num once
// the zeros that say nothing are gone, and the point's place after them (moved by the exponent)
// makes places.
bool parse_tolerance(std::string_view text, Tolerance &t) {
    size_t i = 0;
    const bool negative = i < text.size() && text[i] == '-';
    i += negative;
    std::string digits;
    int64_t places = 0;
    bool point = false;
    for (; i < text.size(); i++) {
        if (text[i] == '.' && !point)
            point = true;
        else if (text[i] >= '0' && text[i] <= '9')
            digits += text[i], places += point;
        else
            break;
    }
    if (digits.empty())
        return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        i++;
        const bool down = i < text.size() && text[i] == '-';
        i += i < text.size() && (text[i] == '-' || text[i] == '+');
        int64_t exponent = 0;
        const size_t first = i;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++)
            exponent = std::min<int64_t>(exponent * 10 + (text[i] - '0'), 1000000);
        if (i == first)
            return false;
        places += down ? exponent : -exponent;
    }
    if (i != text.size())
        return false;
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    for (; places > 0 && !digits.empty() && digits.back() == '0'; places--)
        digits.pop_back();
    if (digits.empty()) {
        places = 0;
    } else if (negative) {
        return false;
    } else if (places < 0) {
        if (places < -3)
            return false; // above 100
        digits.append(size_t(-places), '0');
        places = 0;
    }
    // At most 100 with at most the places kept: at most 100 * 10^17, 20 digits.
    if (places > int64_t(MAX_TOLERANCE_PLACES) || digits.size() > 20)
        return false;
    unsigned __int128 num = 0, hundred = 100;
    for (char d : digits)
        num = num * 10 + unsigned(d - '0');
    for (int64_t k = 0; k < places; k++)
        hundred *= 10;
    if (num > hundred)
        return false;
    t.num = uint64_t(num);
    t.places = unsigned(places);
    t.text = std::string(text);
    return true;
}

bool passes(uint64_t unsafe, uint64_t pixels, const Tolerance &tolerance) {
    // unsafe / pixels <= num / (100 * 10^places): below 2^64 * 10^19 on each side.
    using Wide = unsigned __int128;
    Wide scale = 100;
    for (unsigned k = 0; k < tolerance.places; k++)
        scale *= 10;
    return Wide(unsafe) * scale <= Wide(tolerance.num) * pixels;
}

} // namespace vesk::host
