// The installed version from the stored record, the offered one from a slot start_download fills.
#include "commands/download/client_versions.h"

#include <atomic>

#include "commands/download/stored_copy_summary.h"
#include "platform/folders.h"

namespace commands::download {
namespace {

// The version with a flag bit above it once one was noted; 0 before.
std::atomic<std::uint64_t> OFFERED_CLIENT_VERSION{0};
constexpr std::uint64_t kFetchedFlag = std::uint64_t{1} << 32;

}  // namespace

std::optional<std::uint32_t> installed_client_version() {
    auto data_dir = platform::launcher_data_dir();
    if (!data_dir) return std::nullopt;
    auto summary = stored_copy_summary(*data_dir);
    if (!summary || !*summary) return std::nullopt;
    return (*summary)->version;
}

void note_offered_client_version(std::uint32_t version) {
    OFFERED_CLIENT_VERSION.store(kFetchedFlag | version);
}

std::optional<std::uint32_t> offered_client_version() {
    const std::uint64_t noted = OFFERED_CLIENT_VERSION.load();
    if ((noted & kFetchedFlag) == 0) return std::nullopt;
    return static_cast<std::uint32_t>(noted);
}

}  // namespace commands::download
