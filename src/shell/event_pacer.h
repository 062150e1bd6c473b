// Paces the progress events that reach the page: a page redraws for each one, and a redraw costs the web
// process far more than the figures are worth ten times a second.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// Delivers every event in emission order, except that a progress event following the last delivered progress
// event of the same phase within `interval` is held: a newer one replaces it, and it is delivered when the
// interval has passed, or at once before any other event (or a progress event of another phase), so the page
// always ends with the last figures and never sees events out of order. Thread-safe.
class EventPacer {
  public:
    using Clock = std::chrono::steady_clock;
    using Deliver = std::function<void(std::string script)>;
    // Runs `task` once, `delay` from now, on some thread; the pacer calls it at most once per held event.
    using Schedule = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;

    static constexpr std::chrono::milliseconds kProgressInterval{250};

    EventPacer(Deliver deliver, Schedule schedule, std::chrono::milliseconds interval = kProgressInterval);

    // `progress_phase` names the phase of a progress event; empty for every other event.
    void emit(std::string_view progress_phase, std::string script, Clock::time_point now = Clock::now());
    // Delivers the held event, if any; what the scheduled task runs.
    void flush(Clock::time_point now = Clock::now());

  private:
    void deliver_held(Clock::time_point now);

    Deliver deliver_;
    Schedule schedule_;
    std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::optional<std::string> held_;
    std::string held_phase_;
    bool flush_scheduled_ = false;
    std::optional<Clock::time_point> last_progress_;
    std::string last_phase_;
};

}  // namespace shell
