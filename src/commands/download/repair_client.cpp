// The repair: HD map aside, client deleted, HD map back without its marker, then a fresh download.
#include "commands/download/repair_client.h"

#include <filesystem>
#include <system_error>

#include "commands/download/download_cancel.h"
#include "commands/download/staged_update_slot.h"
#include "commands/download/start_download.h"
#include "commands/download/update_lock.h"
#include "commands/game/client_process.h"
#include "platform/folders.h"

namespace commands::download {
namespace fs = std::filesystem;

runtime::Status repair_client(runtime::EventSink& events) {
    const DownloadRequest request = request_download();
    auto hold = hold_update_lock();
    if (!hold) return runtime::fail(hold.error());
    if (commands::game::is_client_running()) return runtime::fail(std::string(kClientRunningRepairError));
    staged_update_lock().lock()->reset();

    auto install_dir = platform::client_install_dir();
    if (!install_dir) return runtime::fail(install_dir.error());
    const fs::path hdmap = platform::hdmap_dir(*install_dir);

    // Failures while moving the map aside or back end nothing: the HD map phase fetches what is missing.
    std::error_code ignored;
    std::optional<fs::path> keep;
    // Only a real folder is moved aside; a link in its place goes with the rest of the client.
    if (fs::symlink_status(hdmap, ignored).type() == fs::file_type::directory) {
        fs::path base = install_dir->has_filename() ? *install_dir : install_dir->parent_path();
        keep = base.parent_path() / kHdmapKeepName;
        fs::remove_all(*keep, ignored);
        fs::rename(hdmap, *keep, ignored);
    }

    std::error_code delete_error;
    if (fs::exists(fs::symlink_status(*install_dir, delete_error))) {
        fs::remove_all(*install_dir, delete_error);
        if (delete_error) return runtime::fail(std::string(kDeleteGameFilesError) + delete_error.message());
    }

    if (keep && fs::exists(fs::symlink_status(*keep, ignored))) {
        fs::create_directories(hdmap.parent_path(), ignored);
        fs::rename(*keep, hdmap, ignored);
        fs::remove(hdmap / kHdmapMarkerName, ignored);
    }

    return start_download(events, *hold, request);
}

}  // namespace commands::download
