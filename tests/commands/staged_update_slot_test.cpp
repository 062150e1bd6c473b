// The staged-update slot: one record, replaced not merged, and a try-lock that never waits.
#include "commands/download/staged_update_slot.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using commands::download::staged_update_lock;

// The paths are plain text and no file is made. The tests tell records apart by the archive name.
downloader::StagedUpdate record(const char* name) {
    downloader::StagedUpdate update;
    update.archive_path = std::string("/tmp/temp/") + name;
    update.temp_dir = "/tmp/temp";
    update.manifest.archive.name = name;
    return update;
}

TEST(StagedUpdateSlot, IsOneSlotForTheProcess) { EXPECT_EQ(&staged_update_lock(), &staged_update_lock()); }

TEST(StagedUpdateSlot, StoreReplacesTheHeldRecord) {
    {
        // The guard lives until the closing brace. Without these inner blocks, the next lock()
        // would wait for a lock this same thread still holds.
        auto slot = staged_update_lock().lock();
        *slot = record("a.zip");
    }
    {
        auto slot = staged_update_lock().lock();
        *slot = record("b.zip");
    }
    auto slot = staged_update_lock().lock();
    ASSERT_TRUE(slot->has_value());
    EXPECT_EQ((*slot)->manifest.archive.name, "b.zip");
    // The slot belongs to the process, so a record left here would reach later tests.
    slot->reset();
}

TEST(StagedUpdateSlot, TryLockFailsWhileAnotherHolderHasIt) {
    auto held = staged_update_lock().lock();
    *held = record("c.zip");
    // Asked from another thread, as a second task would.
    auto busy = std::async(std::launch::async, [] { return staged_update_lock().try_lock().has_value(); });
    // get() waits for the other thread, so the attempt is over before the slot is released.
    EXPECT_FALSE(busy.get());
    // Emptied before the release, as the second attempt below expects a free slot without a
    // record.
    held->reset();
    {
        // Moving the guard into this block releases the lock at its closing brace.
        auto release = std::move(held);
    }
    auto free = std::async(std::launch::async, [] {
        auto slot = staged_update_lock().try_lock();
        return slot.has_value() && !(*slot)->has_value();
    });
    EXPECT_TRUE(free.get());
}

}  // namespace
