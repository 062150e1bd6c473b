// The running-client check: configured client file names against the process table.
#include "commands/game/client_process.h"

#include <algorithm>
#include <string>
#include <vector>

#include "commands/config/config.h"
#include "commands/game/game_guard.h"
#include "commands/game/utf8_text.h"
#include "platform/folders.h"

namespace commands::game {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBundleExtension = ".app";

bool lies_inside(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

bool is_client_running(const ProcessList& processes, const nlohmann::json& clients,
                       platform::Platform platform, const std::optional<fs::path>& install_dir) {
    if (!clients.is_object()) return false;
    std::vector<std::string> names;
    // Bundle folders in lower case: the macOS file system ignores letter case by default.
    std::vector<std::string> bundles;
    for (const auto& [display_name, file] : clients.items()) {
        if (!file.is_string()) continue;
        const auto& file_name = file.get_ref<const std::string&>();
        names.push_back(to_lower_utf8(file_name));
        if (platform == platform::Platform::MacOS && install_dir && file_name.ends_with(kBundleExtension)) {
            bundles.push_back(to_lower_utf8((*install_dir / file_name).lexically_normal().string()));
        }
    }
    if (names.empty()) return false;

    auto is_client_name = [&](const std::string& name) {
        return !name.empty() && std::find(names.begin(), names.end(), to_lower_utf8(name)) != names.end();
    };
    for (const auto& process : processes.snapshot()) {
        if (is_client_name(process.name) || is_client_name(process.short_name)) return true;
        if (bundles.empty() || process.executable.empty()) continue;
        std::string executable = to_lower_utf8(process.executable.lexically_normal().string());
        for (const auto& bundle : bundles) {
            if (lies_inside(executable, bundle)) return true;
        }
    }
    return false;
}

bool is_client_running() {
    // A client started from this installation counts whatever its process is called (a bundle started
    // through "open", a client that renamed itself).
    if (is_game_running()) return true;
    auto clients = config::get_platform_value("CLIENTS");
    if (!clients) return false;
    std::optional<fs::path> install_dir;
    if (auto folder = platform::client_install_dir()) install_dir = *folder;
    return is_client_running(ProcProcessList(), *clients, platform::active_platform(), install_dir);
}

}  // namespace commands::game
