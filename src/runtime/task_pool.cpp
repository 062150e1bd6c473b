// Worker threads draining one shared queue.
#include "runtime/task_pool.h"

namespace runtime {

// Starts threads that take tasks from one queue under a mutex. A worker raises busy_ in the same
// locked step that removes a task, so a waiter cannot mistake a task just taken for an idle pool.
// The stop flag ends a worker only once the queue is empty.
TaskPool::TaskPool(std::size_t workers) {
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    task_ready_.notify_all();
    workers_.clear();
}

void TaskPool::submit(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    task_ready_.notify_one();
}

void TaskPool::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
}

void TaskPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        task_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping and drained
        auto task = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        // The lock is released so that other workers can go on and the task itself may call
        // submit.
        lock.unlock();
        task();
        lock.lock();
        --busy_;
        if (queue_.empty() && busy_ == 0) idle_.notify_all();
    }
}

}  // namespace runtime
