// The content keys of the launcher's configuration ("CONTENT_PUBLIC_KEYS"), put into the engine's trust slot.
#pragma once

#include <string_view>

#include "downloader/signing/content_trust.h"

namespace commands::download {

inline constexpr std::string_view kContentKeysConfigKey = "CONTENT_PUBLIC_KEYS";

// Reads "CONTENT_PUBLIC_KEYS" from the configuration: absent, null or an empty array turn signing off; an
// array of key lines turns it on; anything else makes the trust unusable, so every download then fails
// rather than run unchecked.
downloader::ContentTrust configured_content_trust();

// Puts the configured trust into the engine's slot. Called once at start-up, after the configuration.
void install_content_trust();

}  // namespace commands::download
