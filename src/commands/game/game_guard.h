// One game at a time per installation: a lock the started client inherits, and a record of which process it
// is, beside the install folder, shared by every launcher process of that installation.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace commands::game {

// The refusal while a client started from this installation still runs.
inline constexpr const char* kGameRunningError =
    "The game is already running from this installation; close it before starting it again";
inline constexpr std::string_view kGameLockFileName = "game.lock";
inline constexpr std::string_view kGameLockError = "Failed to lock the game start: ";
// The record is one short line; anything longer is not one.
inline constexpr std::size_t kGameRecordCap = 64;

// The right to start a client now, held from the claim until the client has started; the started client
// inherits the lock (see `fd`), so it lasts as long as the client.
class GameClaim {
  public:
    GameClaim(GameClaim&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    GameClaim& operator=(GameClaim&&) = delete;
    ~GameClaim();

    // The locked file's descriptor, for the started client to inherit.
    int fd() const { return fd_; }
    // Records the started client's process id and start time; a process gone already leaves no record.
    void record_started(pid_t pid, const std::filesystem::path& proc = "/proc");

  private:
    friend runtime::Result<std::optional<GameClaim>> claim_game_start(const std::filesystem::path& folder,
                                                                      const std::filesystem::path& proc);
    explicit GameClaim(int fd) : fd_(fd) {}
    int fd_;
};

// Takes the game lock in `folder` (its file "game.lock", created when missing, reached through the open
// folder and never through a link) without waiting. Empty while a client started from this installation
// runs: the lock is held (by that client, or by a start in progress in any launcher process), or the
// recorded process still runs with its recorded start time (a client that closed the descriptor it
// inherited). A record whose process has ended, or whose id now belongs to another process, is ignored.
// Fails with kGameLockError + the system's description when the file cannot be opened or locked.
runtime::Result<std::optional<GameClaim>> claim_game_start(const std::filesystem::path& folder,
                                                           const std::filesystem::path& proc = "/proc");

// Whether a client started from the installation whose lock lives in `folder` runs, by the same rule,
// without taking anything; false when there is no lock file.
bool game_is_running(const std::filesystem::path& folder, const std::filesystem::path& proc = "/proc");

// The folder of the game lock of the installation in force: beside the install folder.
std::optional<std::filesystem::path> game_lock_folder();
// game_is_running for the installation in force.
bool is_game_running();

// The start time of process `pid` in clock ticks after boot (field 22 of its "stat"); nothing when it has
// ended or only its exit status is left (a zombie).
std::optional<std::uint64_t> process_start_time(pid_t pid, const std::filesystem::path& proc = "/proc");

// "<pid> <start time>\n", and whether such a record names a process that still runs as the one recorded.
std::string game_record(pid_t pid, std::uint64_t start_time);
bool recorded_process_runs(std::string_view record, const std::filesystem::path& proc = "/proc");

}  // namespace commands::game
