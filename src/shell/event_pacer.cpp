/*
 * Decides under one lock whether a script goes to the page now or waits. An event without a phase
 * is delivered at once, after the held one. A progress event is delivered when it is due, and
 * otherwise fills the single held slot, which one scheduled flush empties. The deliver callback
 * runs under the lock, which keeps the order, so it must not call back into the pacer.
 */
#include "shell/event_pacer.h"

#include <algorithm>
#include <utility>

namespace shell {

EventPacer::EventPacer(Deliver deliver, Schedule schedule, std::chrono::milliseconds interval)
    : deliver_(std::move(deliver)), schedule_(std::move(schedule)), interval_(interval) {}

void EventPacer::deliver_held(Clock::time_point now) {
    if (!held_) return;
    deliver_(std::move(*held_));
    held_.reset();
    last_progress_ = now;
    last_phase_ = std::move(held_phase_);
}

void EventPacer::emit(std::string_view progress_phase, std::string script, Clock::time_point now) {
    std::chrono::milliseconds wait{};
    {
        std::lock_guard lock(mutex_);
        if (progress_phase.empty()) {
            deliver_held(now);
            deliver_(std::move(script));
            return;
        }
        if (held_ && held_phase_ != progress_phase) deliver_held(now);
        const bool due =
            !last_progress_ || last_phase_ != progress_phase || now - *last_progress_ >= interval_;
        if (!held_ && due) {
            deliver_(std::move(script));
            last_progress_ = now;
            last_phase_ = progress_phase;
            return;
        }
        held_ = std::move(script);
        held_phase_ = progress_phase;
        if (flush_scheduled_) return;
        flush_scheduled_ = true;
        // An event is held only after an earlier delivery, so last_progress_ is set. Delivered at
        // 0 ms, now 100 ms, interval 250: wait 150.
        wait = std::chrono::ceil<std::chrono::milliseconds>(*last_progress_ + interval_ - now);
    }
    // Outside the lock: a scheduler may run the flush at once.
    schedule_(std::max(wait, std::chrono::milliseconds(1)), [this] { flush(); });
}

void EventPacer::flush(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    flush_scheduled_ = false;
    deliver_held(now);
}

}  // namespace shell
