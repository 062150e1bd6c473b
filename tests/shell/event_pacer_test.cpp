// The pacing of progress events on their way to the page: what is delivered, when, and in which order.
#include "shell/event_pacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using shell::EventPacer;
using Clock = EventPacer::Clock;
using std::chrono::milliseconds;

// One step of a case: an event emitted (`phase` set for progress, empty for others) or, with `fire`, the
// scheduled flush running; `at_ms` after the start.
struct Step {
    int at_ms;
    std::string phase;
    std::string script;
    bool fire = false;
};

struct PacerCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> delivered;
    std::vector<int> scheduled_delays_ms;
};

class Pacer : public testing::TestWithParam<PacerCase> {};

TEST_P(Pacer, DeliversInOrderWithTheLatestFigures) {
    const auto& row = GetParam();
    std::vector<std::string> delivered;
    std::vector<int> delays;
    std::vector<std::function<void()>> pending;
    auto start = Clock::now();
    EventPacer pacer([&](std::string script) { delivered.push_back(std::move(script)); },
                     [&](milliseconds delay, std::function<void()> task) {
                         delays.push_back(static_cast<int>(delay.count()));
                         pending.push_back(std::move(task));
                     },
                     milliseconds(250));
    for (const auto& step : row.steps) {
        auto now = start + milliseconds(step.at_ms);
        if (step.fire) {
            ASSERT_FALSE(pending.empty()) << "no flush was scheduled before " << step.at_ms << " ms";
            pending.erase(pending.begin());
            pacer.flush(now);
        } else {
            pacer.emit(step.phase, step.script, now);
        }
    }
    EXPECT_EQ(delivered, row.delivered);
    EXPECT_EQ(delays, row.scheduled_delays_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Pacer,
    testing::Values(
        PacerCase{"FirstProgressAtOnce", {{0, "client", "p1"}}, {"p1"}, {}},
        PacerCase{"SpacedProgressAllDelivered",
                  {{0, "client", "p1"}, {250, "client", "p2"}, {600, "client", "p3"}},
                  {"p1", "p2", "p3"},
                  {}},
        // Ten a second become four: the held one is replaced by newer figures and sent when the flush runs;
        // the interval then counts from that flush.
        PacerCase{"CloseProgressHeldAndReplaced",
                  {{0, "client", "p1"},
                   {100, "client", "p2"},
                   {200, "client", "p3"},
                   {250, "", "", true},
                   {300, "client", "p4"}},
                  {"p1", "p3"},
                  {150, 200}},
        // Another event never overtakes a held progress event, and the flush then finds nothing to send.
        PacerCase{"OtherEventSendsTheHeldOneFirst",
                  {{0, "client", "p1"}, {100, "client", "p2"}, {120, "", "step"}, {250, "", "", true}},
                  {"p1", "p2", "step"},
                  {150}},
        PacerCase{"OtherEventsNeverHeld", {{0, "", "a"}, {1, "", "b"}, {2, "", "c"}}, {"a", "b", "c"}, {}},
        // The last client figures are not swallowed by the first HD map figures that follow them.
        PacerCase{"PhaseChangeSendsTheHeldOne",
                  {{0, "client", "c1"}, {100, "client", "c2"}, {150, "hdmap", "h1"}, {200, "hdmap", "h2"}},
                  {"c1", "c2", "h1"},
                  {150}}),
    [](const auto& test_info) { return test_info.param.name; });

}  // namespace
