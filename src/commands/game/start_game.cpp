// "start_game": staged-update refusal, client lookup, preparation and the detached start.
#include "commands/game/start_game.h"

#include <mutex>
#include <system_error>

#include "commands/config/config.h"
#include "commands/download/staged_update_slot.h"
#include "commands/download/update_lock.h"
#include "commands/game/child_process.h"
#include "commands/game/game_guard.h"
#include "platform/folders.h"

namespace commands::game {
namespace fs = std::filesystem;

namespace {

constexpr const char* kBundleExtension = ".app";

bool update_is_waiting() {
    auto slot = download::staged_update_lock().try_lock();
    // Another command holds the slot just now: the launch is not held up by it.
    return slot && (*slot)->has_value();
}

runtime::Result<std::string> client_file_name(std::string_view client_name) {
    auto clients = config::get_platform_value("CLIENTS");
    if (!clients) return runtime::fail(kNoClientsError);
    if (!clients->is_object()) return runtime::fail(kClientsNotObjectError);
    auto entry = clients->find(client_name);
    if (entry == clients->end() || !entry->is_string())
        return runtime::fail(client_not_found_error(client_name));
    return entry->get<std::string>();
}

void add_execute_bits_if_none(const fs::path& path) {
    std::error_code error;
    auto status = fs::status(path, error);
    if (error || !fs::is_regular_file(status)) return;
    constexpr auto any_execute = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    if ((status.permissions() & any_execute) != fs::perms::none) return;
    constexpr auto rwxr_xr_x = static_cast<fs::perms>(0755);
    fs::permissions(path, rwxr_xr_x, fs::perm_options::add, error);  // a failure here is not the launch's
}

runtime::Status open_bundle(const fs::path& bundle, GameClaim& claim, std::ostream& warnings) {
    const std::string bundle_path = bundle.string();
    (void)run_and_wait("xattr", {"-dr", "com.apple.quarantine", bundle_path});
    auto signed_status = run_and_wait("codesign", {"--force", "--deep", "--sign", "-", bundle_path});
    if (!signed_status) {
        warnings << codesign_start_warning(bundle, signed_status.error()) << '\n' << std::flush;
    } else if (*signed_status != 0) {
        warnings << codesign_status_warning(describe_wait_status(*signed_status), bundle) << '\n'
                 << std::flush;
    }
    // "open" hands the bundle to the system, which starts it apart from us. With -W it waits until the game
    // has quit, so the lock goes with it: a second start is refused while the game runs, from any launcher.
    auto opened = start_detached("open", {"-W", bundle_path}, {}, claim.fd());
    if (!opened) return runtime::fail(launch_failed_error(opened.error()));
    claim.record_started(*opened);
    return {};
}

}  // namespace

std::string client_not_found_error(std::string_view client_name) {
    return "Client '" + std::string(client_name) + "' not found in config";
}

std::string executable_not_found_error(const fs::path& path) {
    return "Client executable not found: " + path.string();
}

std::string launch_failed_error(std::string_view error) {
    return "Failed to launch game: " + std::string(error);
}

std::string codesign_start_warning(const fs::path& bundle, std::string_view error) {
    return "warning: failed to run codesign for " + bundle.string() + ": " + std::string(error);
}

std::string codesign_status_warning(std::string_view status, const fs::path& bundle) {
    return "warning: ad-hoc codesign exited with " + std::string(status) + " for " + bundle.string();
}

runtime::Status start_game(std::string_view client_name, std::ostream& warnings) {
    if (update_is_waiting()) return runtime::fail(kPendingUpdateError);
    // Two starts take turns here rather than one taking the other's hold of the update lock for an update.
    static std::mutex STARTING;
    std::lock_guard starting(STARTING);
    // A client started from a half-written install fails in ways nobody can explain; the lock is held until
    // it has started, so that no update begins under it meanwhile.
    auto hold = download::try_hold_update_lock();
    if (!hold) return runtime::fail(hold.error());
    if (!*hold) return runtime::fail(kUpdateRunningError);
    auto file_name = client_file_name(client_name);
    if (!file_name) return runtime::fail(file_name.error());
    auto install_dir = platform::client_install_dir();
    if (!install_dir) return runtime::fail(install_dir.error());

    fs::path client = *install_dir / *file_name;
    std::error_code error;
    auto found = fs::status(client, error);
    if (error || !fs::exists(found)) return runtime::fail(executable_not_found_error(client));
    add_execute_bits_if_none(client);

    // One game at a time, whichever launcher process started the one that runs.
    auto lock_folder = game_lock_folder();
    if (!lock_folder) return runtime::fail(platform::kNoDataDirError);
    auto claim = claim_game_start(*lock_folder);
    if (!claim) return runtime::fail(claim.error());
    if (!*claim) return runtime::fail(kGameRunningError);

    if (client.extension() == kBundleExtension) return open_bundle(client, **claim, warnings);
    auto started = start_detached(client.string(), {}, *install_dir, (*claim)->fd());
    if (!started) return runtime::fail(launch_failed_error(started.error()));
    (*claim)->record_started(*started);
    return {};
}

}  // namespace commands::game
