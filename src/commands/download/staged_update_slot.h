// STAGED_UPDATE: the process-wide slot for the one staged update, behind its own lock.
#pragma once

#include <mutex>
#include <optional>

#include "downloader/update/staged_update.h"

namespace commands::download {

class StagedUpdateSlot {
public:
    // Access to the record while the lock is held; the lock is released when the guard goes away.
    class Guard {
    public:
        std::optional<downloader::StagedUpdate>& operator*() { return slot_->record_; }
        std::optional<downloader::StagedUpdate>* operator->() { return &slot_->record_; }

    private:
        friend class StagedUpdateSlot;
        Guard(StagedUpdateSlot* slot, std::unique_lock<std::mutex> lock) : slot_(slot), lock_(std::move(lock)) {}
        StagedUpdateSlot* slot_;
        std::unique_lock<std::mutex> lock_;
    };

    // Waits for the lock.
    Guard lock() { return Guard(this, std::unique_lock(mutex_)); }
    // Takes the lock only if it is free at once; nothing when another holder has it.
    std::optional<Guard> try_lock() {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        return Guard(this, std::move(lock));
    }

private:
    std::mutex mutex_;
    std::optional<downloader::StagedUpdate> record_;
};

// The slot, created empty on first use (thread-safe), never replaced.
StagedUpdateSlot& staged_update_lock();

}  // namespace commands::download
