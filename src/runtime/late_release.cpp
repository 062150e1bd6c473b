#include "runtime/late_release.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace runtime {
namespace {

struct ReleaseQueue {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable drained;
    std::deque<std::unique_ptr<detail::Releasable>> pending;
    bool releasing = false;
};

void release_loop(ReleaseQueue& queue) {
    std::unique_lock lock(queue.mutex);
    for (;;) {
        queue.wake.wait(lock, [&] { return !queue.pending.empty(); });
        auto next = std::move(queue.pending.front());
        queue.pending.pop_front();
        queue.releasing = true;
        lock.unlock();
        next.reset();
        lock.lock();
        queue.releasing = false;
        if (queue.pending.empty()) queue.drained.notify_all();
    }
}

ReleaseQueue& release_queue() {
    // Never destroyed: the release thread may still be at work while the process exits.
    static ReleaseQueue* const queue = [] {
        auto* created = new ReleaseQueue;
        std::thread([created] { release_loop(*created); }).detach();
        return created;
    }();
    return *queue;
}

}  // namespace

namespace detail {
void release_held(std::unique_ptr<Releasable> held) {
    ReleaseQueue& queue = release_queue();
    {
        std::lock_guard lock(queue.mutex);
        queue.pending.push_back(std::move(held));
    }
    queue.wake.notify_one();
}
}  // namespace detail

void wait_for_releases() {
    ReleaseQueue& queue = release_queue();
    std::unique_lock lock(queue.mutex);
    queue.drained.wait(lock, [&] { return queue.pending.empty() && !queue.releasing; });
}

}  // namespace runtime
