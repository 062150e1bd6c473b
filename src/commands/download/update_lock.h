// The process-wide update lock: "start_download", "repair_client" and "apply_update" change the install
// folder one at a time; a second one waits its turn.
#pragma once

#include <mutex>

namespace commands::download {

// Proof that the caller holds the update lock; the lock is released when it goes away.
class UpdateHold {
  public:
    UpdateHold(UpdateHold&&) = default;

  private:
    friend UpdateHold hold_update_lock();
    explicit UpdateHold(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
    std::unique_lock<std::mutex> lock_;
};

// Waits until no other update operation holds the lock, then holds it.
UpdateHold hold_update_lock();

}  // namespace commands::download
