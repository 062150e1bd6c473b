// Publishing a launcher build for the self-updater: its minisign signature and the feed document that offers
// it (see docs/update_feed.md).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/result.h"

namespace publisher {

struct LauncherOptions {
    // Semantic version of the build, without a leading "v".
    std::string version;
    // Where the executable will be downloaded from.
    std::string url;
    // The minisign secret-key file (unencrypted: `minisign -G -W`).
    std::filesystem::path secret_key;
    // "darwin", "linux" or "windows".
    std::string target = "linux";
    std::optional<std::string> notes;
};

struct PublishedLauncher {
    std::string trusted_comment;
    std::filesystem::path feed;
    std::filesystem::path signature;
};

// Signs `executable` (prehashed, trusted comment "quorvin-launcher <version> <target>") and writes
// `out_dir`/quorvin-launcher.minisig and `out_dir`/latest.json. The executable is read in pieces; it is not
// copied. Fails with one text when an option is not valid, the key cannot be read or the files not written.
runtime::Result<PublishedLauncher> publish_launcher(const std::filesystem::path& executable,
                                                    const std::filesystem::path& out_dir,
                                                    const LauncherOptions& options);

}  // namespace publisher
