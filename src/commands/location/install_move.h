// Moving an installed game to another folder so that a move cut off at any point leaves exactly one complete
// install, the one the recorded install folder names.
//
// On one file system the folder is renamed (one step) and the record follows. Across file systems the files
// are copied, every file the last verified manifest lists is checked against its MD5 in the copy, the record
// is switched to the copy (the commit: one rename of the record file), and only then is the old copy
// deleted. A small journal in the launcher's data folder names both folders while a move runs;
// finish_interrupted_move reads it after a restart and, by what the record names, either finishes the move
// (deletes the old copy) or rolls it back (deletes the partial copy).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "downloader/manifest/manifest.h"
#include "runtime/result.h"

namespace commands::location {

inline constexpr std::string_view kMoveJournalFileName = "install_move.json";
inline constexpr std::string_view kMoveFailedError = "Failed to move the game: ";
inline constexpr std::string_view kMoveInterruptedError = "The move was interrupted";
inline constexpr std::string_view kCopyMismatchError =
    "The copy in the new folder does not match the game's files, so the game stays where it was: ";
inline constexpr std::string_view kNotVerifiedForCopyError =
    "The game's files have not been verified yet, so they cannot be copied to another disk. Update the game "
    "once, then move it.";
inline constexpr std::string_view kFinishMoveError = "Failed to finish the interrupted move: ";
// A journal larger than this is no journal.
inline constexpr std::uint64_t kMoveJournalMaxBytes = 64 * 1024;

// The points a move passes, in order; file_copied after each regular file of a copy.
enum class MoveStep { journal_written, renamed, file_copied, copied, verified, switched, old_removed };

// Told after each step; answering false stops the move right there, as a crash would (nothing is tidied up).
using MoveStepHook = std::function<bool(MoveStep)>;

// Progress of a copy: phase "copy" or "verify", bytes done of the total.
using MoveProgressSink = std::function<void(std::string_view phase, std::uint64_t done, std::uint64_t total)>;

// Install folders, each the "orvik" folder of its game folder (install_location.h).
struct MovePlan {
    std::filesystem::path from;  // the install folder in force, which exists
    std::filesystem::path to;    // checked beforehand: missing or empty, not inside `from`
    std::filesystem::path launcher_data_dir;
    std::filesystem::path default_install_dir;  // recorded as "no choice" rather than as a path
    // The files of the last verified manifest, which a copy must hold with their MD5; null without one (only
    // a rename is possible then).
    const downloader::FileMap* verified_files = nullptr;
};

// Moves the install as described above; a temp folder beside the old install (a paused download) then goes
// beside the new one when both lie on one file system and none is there yet, and is deleted otherwise. Fails
// with kMoveFailedError + the reason, kCopyMismatchError + the first file that differs,
// kNotVerifiedForCopyError, or kMoveInterruptedError when `step` stopped it; every failure but the last
// leaves the game where it was, with no journal.
runtime::Status move_install_folder(const MovePlan& plan, const MoveStepHook& step = {},
                                    const MoveProgressSink& progress = {});

// After a restart: completes or rolls back a move the journal in `launcher_data_dir` names; nothing without
// a journal. Fails with kFinishMoveError + the reason, leaving the journal for the next try.
runtime::Status finish_interrupted_move(const std::filesystem::path& launcher_data_dir,
                                        const std::filesystem::path& default_install_dir);

}  // namespace commands::location
