// Objects handed to the release thread are destroyed there, once each, in the order they came.
#include "runtime/late_release.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace runtime {
namespace {

struct Destructions {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
};

// Records its destruction unless it was moved from.
class Tracked {
  public:
    Tracked(Destructions& log, int id) : log_(&log), id_(id) {}
    Tracked(Tracked&& other) noexcept : log_(std::exchange(other.log_, nullptr)), id_(other.id_) {}
    Tracked& operator=(Tracked&&) = delete;
    ~Tracked() {
        if (log_ == nullptr) return;
        std::lock_guard lock(log_->mutex);
        log_->order.push_back(id_);
        log_->threads.push_back(std::this_thread::get_id());
    }

  private:
    Destructions* log_;
    int id_;
};

TEST(LateRelease, DestroysEachObjectOnceOnItsOwnThreadInTheOrderHandedOver) {
    Destructions log;
    for (int id = 0; id < 5; ++id) release_later(Tracked(log, id));
    release_later(std::make_unique<Tracked>(log, 5));
    wait_for_releases();
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    for (const auto& thread : log.threads) EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(LateRelease, TakesTheContentsOverAndLeavesTheSourceEmpty) {
    std::unordered_map<std::string, std::string> files{{"a/b.bin", std::string(100, 'x')}, {"c", "d"}};
    release_later(std::move(files));
    EXPECT_TRUE(files.empty());  // NOLINT(bugprone-use-after-move): a moved-from map is empty
    wait_for_releases();
    wait_for_releases();  // nothing pending: returns at once
}

}  // namespace
}  // namespace runtime
