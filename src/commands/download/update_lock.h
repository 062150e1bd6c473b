// The update lock: "start_download", "repair_client" and "apply_update" change the install folder one at a
// time. Inside one process a second one waits its turn; a second launcher process on the same installation is
// turned away with kAnotherLauncherError.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "runtime/result.h"

namespace commands::download {

inline constexpr std::string_view kAnotherLauncherError = "Another launcher is updating this installation";
inline constexpr std::string_view kUpdateLockFileName = "update.lock";
inline constexpr std::string_view kUpdateLockError = "Failed to lock the installation: ";

// Proof that the caller holds the update lock; the lock is released when it goes away.
class UpdateHold {
  public:
    UpdateHold(UpdateHold&& other) noexcept : lock_(std::move(other.lock_)), fd_(other.fd_) {
        other.fd_ = -1;
    }
    UpdateHold& operator=(UpdateHold&&) = delete;
    ~UpdateHold();

  private:
    friend runtime::Result<UpdateHold> hold_update_lock(const std::filesystem::path& lock_file);
    friend runtime::Result<UpdateHold> hold_update_lock();
    friend runtime::Result<std::optional<UpdateHold>> try_hold_update_lock();
    friend runtime::Result<UpdateHold> hold_update_lock_file(const std::filesystem::path& lock_file);
    UpdateHold(std::unique_lock<std::mutex> lock, int fd) : lock_(std::move(lock)), fd_(fd) {}
    std::unique_lock<std::mutex> lock_;
    int fd_;
};

// Waits until no other update operation of this process holds the lock, then takes an advisory lock (flock)
// on `lock_file` (created, with its folder, when missing) for as long as the hold lives. Fails with
// kAnotherLauncherError at once when another process holds that lock, or with kUpdateLockError + the system's
// description when the file cannot be opened.
runtime::Result<UpdateHold> hold_update_lock(const std::filesystem::path& lock_file);

// The same for the lock file of the installation in force: "update.lock" beside the install folder, in the
// launcher's data folder. Without an install folder only the in-process lock is taken (the command then fails
// on the missing folder itself).
runtime::Result<UpdateHold> hold_update_lock();

// "update.lock" beside `install_dir`: the lock file of that installation.
std::filesystem::path update_lock_file_for(const std::filesystem::path& install_dir);

// The advisory lock on `lock_file` alone, for an operation that already holds the update lock and is about to
// make another folder the installation in force (a move holds the new folder's lock too, so no process that
// already follows the new folder can start beside it). Fails as hold_update_lock.
runtime::Result<UpdateHold> hold_update_lock_file(const std::filesystem::path& lock_file);

// The same without waiting, for commands that must not run beside an update but need not queue behind one
// ("clean_client", "start_game"): empty while an update operation of this process or of another launcher
// process holds the lock. Fails with kUpdateLockError + the system's description when the lock file cannot
// be opened.
runtime::Result<std::optional<UpdateHold>> try_hold_update_lock();

}  // namespace commands::download
