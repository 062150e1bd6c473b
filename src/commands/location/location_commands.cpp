// The bodies of the install-location commands.
#include "commands/location/location_commands.h"

#include <dirent.h>

#include <optional>
#include <string>

#include "commands/download/last_verified_manifest.h"
#include "commands/download/staged_update_slot.h"
#include "commands/download/update_lock.h"
#include "commands/game/client_process.h"
#include "commands/location/install_move.h"
#include "commands/location/location_check.h"
#include "log/launcher_log.h"
#include "platform/folders.h"
#include "platform/install_location.h"

namespace commands::location {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// A snapshot of the folders at one moment. It does not follow the location record, so a caller
// that changes the record or settles a move must call current_folders again.
struct Folders {
    fs::path data;
    fs::path install;
    fs::path default_install;
};

// Stops at the first folder that cannot be resolved and passes on its error, so a caller never
// sees a partly filled Folders.
runtime::Result<Folders> current_folders() {
    auto data = platform::launcher_data_dir();
    if (!data) return runtime::fail(data.error());
    auto install = platform::client_install_dir();
    if (!install) return runtime::fail(install.error());
    auto default_install = platform::default_client_install_dir();
    if (!default_install) return runtime::fail(default_install.error());
    return Folders{*data, *install, *default_install};
}

// A game is installed where the folder exists and holds anything.
bool has_install(const fs::path& folder) {
    // A folder that cannot be opened, for instance because it does not exist yet, counts as no
    // install.
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        // An empty folder still lists "." and "..", so only another name counts; one is enough to
        // end the search.
        if (name != "." && name != "..") {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// The last verified manifest; nothing when there is none or it cannot be read (a folder then holds the game
// only by being empty).
std::optional<downloader::Manifest> verified_manifest(const fs::path& data_dir) {
    auto manifest = commands::download::read_last_verified_manifest(data_dir);
    // The outer layer tells whether the read worked, the inner one whether there was a manifest;
    // both cases end as nothing.
    if (!manifest || !*manifest) return std::nullopt;
    return std::move(**manifest);
}

// The context points into `verified` without copying it, so the manifest must live until the check
// returns. The LocationCheck keeps no pointer to it, which is why set_install_location can pass a
// temporary.
LocationCheck check_for(const Folders& folders, std::string_view requested,
                        const std::optional<downloader::Manifest>& verified, LocationUse use) {
    LocationContext context;
    context.platform = platform::active_platform();
    context.launcher_data_dir = folders.data;
    context.current_install_dir = folders.install;
    context.verified_files = verified ? &verified->files : nullptr;
    context.use = use;
    return check_install_location(requested, context);
}

// The player deals with the game folder, the parent of the install folder: an install in
// /games/orvik is answered as path /games. The free space is also found before the first install,
// as free_bytes_at climbs to the nearest existing parent.
Json location_answer(const Folders& folders) {
    Json answer = Json::object();
    answer["path"] = folders.install.parent_path().string();
    answer["install_dir"] = folders.install.string();
    answer["is_default"] = folders.install == folders.default_install;
    answer["default_path"] = folders.default_install.parent_path().string();
    answer["free_bytes"] = free_bytes_at(folders.install);
    answer["installed"] = has_install(folders.install);
    return answer;
}

runtime::Result<Json> answer_now() {
    auto folders = current_folders();
    if (!folders) return runtime::fail(folders.error());
    return location_answer(*folders);
}

}  // namespace

runtime::Result<Json> get_install_location() {
    return answer_now();
}

// A refused folder is a normal answer here, with "ok" false and the sentence in "refusal"; only
// unresolved folders make the command fail. No update lock is taken, so the answer is a preview,
// and set_install_location and move_install check again under the lock.
runtime::Result<Json> check_install_location(std::string_view requested) {
    auto folders = current_folders();
    if (!folders) return runtime::fail(folders.error());
    const auto verified = verified_manifest(folders->data);
    const LocationUse use = has_install(folders->install) ? LocationUse::move_to : LocationUse::choose;
    auto check = check_for(*folders, requested, verified, use);
    Json answer = Json::object();
    answer["path"] = check.folder.string();
    answer["ok"] = !check.refusal.has_value();
    answer["refusal"] = check.refusal ? Json(*check.refusal) : Json(nullptr);
    answer["free_bytes"] = check.free_bytes;
    answer["holds_game"] = check.holds_game;
    return answer;
}

runtime::Result<Json> set_install_location(std::string_view requested) {
    // Taken before the folders are read and kept until return, so the install test, the check and
    // the record all happen under one hold.
    auto hold = commands::download::hold_update_lock();
    if (!hold) return runtime::fail(hold.error());
    auto folders = current_folders();
    if (!folders) return runtime::fail(folders.error());
    if (has_install(folders->install)) return runtime::fail(std::string(kAlreadyInstalledRefusal));
    auto check = check_for(*folders, requested, verified_manifest(folders->data), LocationUse::choose);
    if (check.refusal) return runtime::fail(*check.refusal);
    // The comparison uses the checked folder in normal form, so a trailing slash in the typed text
    // does not hide the default. The record takes the game folder, not the install folder inside
    // it.
    auto recorded = platform::install_dir_in(check.folder) == folders->default_install
                        ? platform::clear_install_location(folders->data)
                        : platform::write_install_location(folders->data, check.folder);
    if (!recorded) return runtime::fail(recorded.error());
    launcher_log::log_line("game folder chosen: " + check.folder.string());
    return answer_now();
}

runtime::Result<Json> move_install(std::string_view requested, runtime::EventSink& events) {
    auto hold = commands::download::hold_update_lock();
    if (!hold) return runtime::fail(hold.error());
    auto folders = current_folders();
    if (!folders) return runtime::fail(folders.error());
    // An earlier move that was cut off must be settled before a new one is planned; if that fails,
    // nothing new is started.
    auto finished = finish_interrupted_move(folders->data, folders->default_install);
    if (!finished) return runtime::fail(finished.error());
    // Read again so that the checks and the plan rest on the folders in force after the earlier
    // move was settled.
    folders = current_folders();
    if (!folders) return runtime::fail(folders.error());

    if (commands::game::is_client_running()) return runtime::fail(std::string(kGameRunningMoveRefusal));
    // The guard is a temporary, so the slot is locked only while this condition is evaluated, not
    // during the move.
    if (commands::download::staged_update_lock().lock()->has_value())
        return runtime::fail(std::string(kStagedUpdateMoveRefusal));
    if (!has_install(folders->install)) return runtime::fail(std::string(kNothingToMoveRefusal));
    // Kept in a local because the plan below points into its file list for the whole move.
    const auto verified = verified_manifest(folders->data);
    auto check = check_for(*folders, requested, verified, LocationUse::move_to);
    if (check.refusal) return runtime::fail(*check.refusal);

    // A launcher that already follows the new folder must not start an update or the game there either.
    std::optional<commands::download::UpdateHold> new_hold;
    const fs::path to = platform::install_dir_in(check.folder);
    const fs::path new_lock = commands::download::update_lock_file_for(to);
    // When both folders map to the same lock file, no second hold is taken.
    if (new_lock != commands::download::update_lock_file_for(folders->install)) {
        auto held = commands::download::hold_update_lock_file(new_lock);
        if (!held) return runtime::fail(held.error());
        // Moved to the outer variable, since a hold left in this block would end before the move
        // begins.
        new_hold.emplace(std::move(*held));
    }

    const MovePlan plan{folders->install, to, folders->data, folders->default_install,
                        verified ? &verified->files : nullptr};
    launcher_log::log_line("moving the game: " + plan.from.string() + " -> " + plan.to.string());
    // One event per percent of each phase, and the last byte always.
    std::string last_phase;
    std::uint64_t last_percent = 0;
    auto moved =
        move_install_folder(plan, {}, [&](std::string_view phase, std::uint64_t done, std::uint64_t total) {
            // With a total of 2000 bytes, 1000 and 1019 done both give 50, so the second is
            // dropped; 1020 gives 51 and is sent. A total of 0 counts as 100, which avoids
            // dividing by zero. A change of phase is sent even at an equal percent.
            const std::uint64_t percent = total == 0 ? 100 : done * 100 / total;
            if (phase == last_phase && percent == last_percent && done != total) return;
            last_phase = phase;
            last_percent = percent;
            events.emit(kInstallMoveProgressEvent,
                        Json{{"phase", std::string(phase)}, {"done", done}, {"total", total}});
        });
    launcher_log::log_line(moved ? std::string("game moved") : "move failed: " + moved.error());
    if (!moved) return runtime::fail(moved.error());
    return answer_now();
}

void finish_interrupted_move_at_start() {
    auto data = platform::launcher_data_dir();
    auto default_install = platform::default_client_install_dir();
    if (!data || !default_install) return;
    std::error_code ignored;
    // Without a journal the lock is not touched. The link itself is examined, not its target, and
    // a status that cannot be read counts as no journal.
    if (!fs::exists(fs::symlink_status(*data / std::string(kMoveJournalFileName), ignored))) return;
    // Whether the lock is held elsewhere or the attempt fails, start-up goes on and the journal
    // stays for the next start or the next move_install.
    auto hold = commands::download::try_hold_update_lock();
    if (!hold || !*hold) return;
    auto finished = finish_interrupted_move(*data, *default_install);
    if (!finished) launcher_log::log_line(finished.error());
}

}  // namespace commands::location
