// --version and --help of quorvin-launcher; the help names the folders of this user's environment.
#include "lib/command_line.h"

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "log/launcher_log.h"
#include "platform/folders.h"
#include "platform/platform_key.h"
#include "shell/app_identity.h"
#include "shell/self_update_build.h"
#include "shell/self_updater.h"

namespace launcher_lib {
namespace {

// Answers the options that need no window and leaves the rest of the program to run when there are
// none. answer_command_line picks the reply and its exit status; print_help writes the long text,
// with folders resolved from the current environment. A folder that cannot be determined is shown
// with the reason in its place, so the help still prints in full.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr const char* kUsage = "usage: quorvin-launcher [--help | --version]\n";

// Gives either the path or "(unknown: reason)", so that a failed lookup does not stop the help
// text.
std::string shown(const runtime::Result<std::filesystem::path>& folder) {
    return folder ? folder->string() : "(unknown: " + folder.error() + ")";
}

// The window's web view keeps its cache and storage under the program's name, as GLib places them.
constexpr const char* kWebViewFolderName = "quorvin-launcher";

// Joins the data and cache folders with " and ", names just one if the other is unknown, and
// reports a missing home folder if neither is known.
std::string web_view_folders() {
    auto folders = platform::user_folders_from_environment(platform::active_platform());
    std::string text = folders.data ? (*folders.data / kWebViewFolderName).string() : "";
    const char* cache = std::getenv("XDG_CACHE_HOME");
    std::optional<std::filesystem::path> cache_dir;
    // A relative XDG_CACHE_HOME is ignored, as the XDG rules ask, and the cache falls back to
    // .cache in the home folder.
    if (cache && std::filesystem::path(cache).is_absolute()) {
        cache_dir = cache;
    } else if (folders.home) {
        cache_dir = *folders.home / ".cache";
    }
    if (cache_dir) text += (text.empty() ? "" : " and ") + (*cache_dir / kWebViewFolderName).string();
    return text.empty() ? "(unknown: no home folder)" : text;
}

void print_help(std::ostream& out) {
    out << shell::kProductName << ' ' << shell::app_version()
        << ", the desktop launcher of the game Quorvin: installs the game client\n"
           "from the CDN, keeps it and the HD map up to date, repairs it, starts it, and shows news and "
           "links.\n\n"
        << kUsage
        << "\n"
           "Without options the launcher opens its window.\n"
           "  --help, -h     this text\n"
           "  --version      the launcher's version\n\n"
           "Files of this user (from HOME, XDG_DATA_HOME and XDG_CACHE_HOME):\n";
    // Kept as a result because the log line needs the file name added to the folder, or the error
    // if there is no folder.
    auto logs = platform::launcher_logs_dir();
    out << "  game client      " << shown(platform::client_install_dir()) << '\n'
        << "  launcher data    " << shown(platform::launcher_data_dir()) << " (settings and records)\n"
        << "  log              "
        << (logs ? (*logs / launcher_log::kLogFileName).string() +
                       " (the one before: " + std::string(launcher_log::kLogFileName) + ".1)"
                 : shown(logs))
        << "\n"
        << "  web view data    " << web_view_folders() << "\n\n";
    if (shell::self_update_built_in()) {
        out << "The launcher updates itself where its folder is yours to write. Elsewhere:\n"
            << shell::kUpdatesFromSystemText << '\n';
    } else {
        out << shell::kUpdatesFromSystemText << '\n';
    }
    out << "The headless driver launcherctl runs the same commands without a window (launcherctl --help).\n";
}

}  // namespace

// Returns nothing only when no argument was given; otherwise the caller should exit with the
// returned status.
std::optional<int> answer_command_line(int argc, char** argv) {
    if (argc <= 1) return std::nullopt;
    std::string_view arg = argv[1];
    // Options count only when they stand alone: --version followed by another argument ends in the
    // usage error and status 2.
    if (argc == 2 && arg == "--version") {
        std::cout << "quorvin-launcher " << shell::app_version() << '\n';
        return kExitOk;
    }
    if (argc == 2 && (arg == "--help" || arg == "-h")) {
        print_help(std::cout);
        return kExitOk;
    }
    // Errors go to standard error, so standard output carries only text that was asked for.
    std::cerr << "quorvin-launcher: unknown option '" << arg << "'\n" << kUsage;
    return kExitUsage;
}

}  // namespace launcher_lib
