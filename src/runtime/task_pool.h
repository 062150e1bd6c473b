// A fixed pool of worker threads that runs submitted tasks in submission order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace runtime {

class TaskPool {
public:
    explicit TaskPool(std::size_t workers);
    // Runs every task already submitted, then joins the workers.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void submit(std::function<void()> task);
    // Blocks until every submitted task has finished (the queue is empty and no worker is busy).
    void wait_idle();

private:
    void work();

    std::mutex mutex_;
    std::condition_variable task_ready_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    std::size_t busy_ = 0;
    bool stopping_ = false;
    std::vector<std::jthread> workers_;
};

}  // namespace runtime
