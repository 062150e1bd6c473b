// Applying the staged update and asking whether one waits.
#include "commands/download/staged_update_commands.h"

#include <optional>

#include "commands/download/cdn_urls.h"
#include "commands/download/http_client_slot.h"
#include "commands/download/last_verified_manifest.h"
#include "commands/download/run_log.h"
#include "commands/download/staged_update_slot.h"
#include "commands/download/update_lock.h"
#include "commands/game/client_process.h"
#include "downloader/inventory/orphan_cleaner.h"
#include "downloader/update/apply_staged_update.h"
#include "log/launcher_log.h"
#include "platform/folders.h"

namespace commands::download {

// Takes only the slot's lock, not the update lock, so it can answer during a download. The lock is
// released on return, so the answer may already be outdated when the caller uses it.
bool has_staged_update() {
    auto slot = staged_update_lock().lock();
    return slot->has_value();
}

// Takes the update lock before the slot's lock, the order the download and the repair also use;
// reversing it here could deadlock with them.
runtime::Status apply_update(runtime::EventSink& events) {
    auto hold = hold_update_lock();
    if (!hold) return runtime::fail(hold.error());
    std::optional<downloader::StagedUpdate> update;
    {
        // The running check and the take-out under one holding, so no record comes or goes in between.
        auto slot = staged_update_lock().lock();
        if (!slot->has_value()) return runtime::fail(std::string(kNoStagedUpdateError));
        if (commands::game::is_client_running()) return runtime::fail(std::string(kClientStillRunningError));
        update = std::move(*slot);
        // Moving from an optional leaves it engaged, so without this reset the slot would still
        // report a waiting update. From here on only the local copy exists, and a later failure
        // does not put it back.
        slot->reset();
    }

    auto install_dir = platform::client_install_dir();
    if (!install_dir) return runtime::fail(install_dir.error());
    downloader::clean_orphaned_files(*install_dir, update->manifest.files);
    auto client = get_http_client();
    if (!client) return runtime::fail(client.error());

    RunLog run_log(events, "apply_update");
    // Events go through the run log, which passes them on to the caller's sink.
    auto complete =
        downloader::apply_staged_update(run_log, **client, *update, *install_dir, get_hdmap_cdn_url());
    if (complete.success) {
        run_log.finish("ok");
        auto data_dir = platform::launcher_data_dir();
        if (data_dir) {
            auto saved = write_last_verified_manifest(*data_dir, update->manifest);
            // The update is already installed, so a record that cannot be saved is logged and the
            // command still succeeds.
            if (!saved) launcher_log::log_line(saved.error());
        }
        return {};
    }
    std::string joined;
    // Errors "a" and "b" become "a; b", used for both the log summary and the returned failure.
    for (const auto& text : complete.errors) joined += (joined.empty() ? "" : "; ") + text;
    run_log.finish(joined);
    return runtime::fail(joined);
}

}  // namespace commands::download
