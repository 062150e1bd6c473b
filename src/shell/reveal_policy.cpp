// Containment by real paths: both the item and the folders are resolved before comparing, so neither ".." nor
// a symbolic link leads out.
#include "shell/reveal_policy.h"

#include <algorithm>

#include "platform/folders.h"
#include "shell/app_identity.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

// Resolves the requested path and each allowed folder, then accepts the item when a folder's
// components are a prefix of its own. The caller gets the resolved path back, not the text the
// page sent.
bool inside(const fs::path& item, const fs::path& folder) {
    // Compares whole components, not characters: /data/app2 is not inside /data/app, while
    // /data/app itself and /data/app/logs are.
    auto [folder_end, item_at] = std::mismatch(folder.begin(), folder.end(), item.begin(), item.end());
    return folder_end == folder.end();
}

}  // namespace

runtime::Result<fs::path> check_revealable_path(std::string_view path, const std::vector<fs::path>& folders) {
    auto refuse = [&](std::string_view why) {
        return runtime::fail(kRevealRefusedPrefix + std::string(path) + ": " + std::string(why));
    };
    // The system reads a path only up to its first null, so an embedded one would make the checked
    // path differ from the given text.
    if (path.empty() || path.find('\0') != std::string_view::npos) return refuse("not a path");
    fs::path requested(path);
    if (!requested.is_absolute()) return refuse("not an absolute path");
    std::error_code error;
    auto real = fs::canonical(requested, error);
    if (error) return refuse("it does not exist");
    for (const auto& folder : folders) {
        auto real_folder = fs::canonical(folder, error);
        if (error) continue;
        if (inside(real, real_folder)) return real;
    }
    return refuse("only items in the launcher's install and data folders can be revealed");
}

std::vector<fs::path> launcher_folders() {
    std::vector<fs::path> folders;
    if (auto install = platform::client_install_dir()) folders.push_back(*install);
    if (auto data = app_data_dir()) folders.push_back(*data);
    return folders;
}

}  // namespace shell
