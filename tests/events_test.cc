// Events are what an operator logs: each run of failing frames once, a lone flash its own, and
// short gaps joined only when asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/report/events.h"

namespace vesk::host {
namespace {

// A clip as a string, a frame a letter: 'f' fails (share 1), 'F' fails worse (share 5), '.'
// passes, '?' could not be checked (never added). Events as "first-last/worst" each.
std::string events_of(const std::string &frames, int64_t gap) {
    EventFinder finder(gap);
    for (size_t i = 0; i < frames.size(); ++i)
        if (frames[i] != '?')
            finder.add(int64_t(i), double(i) / 25, "", frames[i] != '.', frames[i] == 'F' ? 5 : 1);
    std::string out;
    for (const Event &e : finder.events())
        out += std::to_string(e.first) + "-" + std::to_string(e.last) + "/" +
               std::to_string(e.worst) + "x" + std::to_string(e.failing) + " ";
    return out;
}

TEST(Events, RunsOfFailingFramesJoinedOverGapsOnlyWhenAsked) {
    struct Case {
        const char *frames;
        int64_t gap;
        const char *events;
    } cases[] = {
        {"....", 0, ""},
        {"..f..", 0, "2-2/2x1 "},           // a one-frame flash is an event of its own
        {"ffFf.ff", 0, "0-3/2x4 5-6/5x2 "}, // worst is the first with the largest share
        {"ff.ff", 1, "0-4/0x4 "},           // a gap of one joins at 1
        {"ff..ff", 1, "0-1/0x2 4-5/4x2 "},  // but not a gap of two
        {"ff?ff", 0, "0-1/0x2 3-4/3x2 "},   // a frame not checked breaks it
        {"ff?fF", 1, "0-4/4x4 "},           // and counts in the gap
        {"f", -3, "0-0/0x1 "},              // a negative gap is none
    };
    for (const Case &c : cases)
        EXPECT_EQ(events_of(c.frames, c.gap), c.events) << c.frames << " gap " << c.gap;
}

TEST(Events, TimesAndTimecodesAreTheFirstAndLastFramesOwn) {
    EventFinder finder;
    finder.add(10, 0.4, "01:00:00:10", true, 2);
    finder.add(11, 0.48, "01:00:00:11", true, 3);
    ASSERT_EQ(finder.events().size(), 1u);
    EXPECT_DOUBLE_EQ(finder.events()[0].first_time, 0.4);
    EXPECT_DOUBLE_EQ(finder.events()[0].last_time, 0.48);
    EXPECT_EQ(finder.events()[0].first_timecode, "01:00:00:10");
    EXPECT_EQ(finder.events()[0].last_timecode, "01:00:00:11");
    EXPECT_DOUBLE_EQ(finder.events()[0].worst_share, 3);
}

} // namespace
} // namespace vesk::host
