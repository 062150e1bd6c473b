// The game versions the settings show: the one installed (the last verified manifest's) and the one the CDN
// offers, once this process has fetched its manifest.
#pragma once

#include <cstdint>
#include <optional>

namespace commands::download {

// The version of the last verified manifest in the launcher's data folder (read as
// read_last_verified_manifest reads it, signature included where content keys are configured); nothing
// without a readable record.
std::optional<std::uint32_t> installed_client_version();

// The slot `OFFERED_CLIENT_VERSION`: the version of the manifest this process fetched last (start_download
// notes it once the manifest is accepted); nothing before the first fetch.
void note_offered_client_version(std::uint32_t version);
std::optional<std::uint32_t> offered_client_version();

}  // namespace commands::download
