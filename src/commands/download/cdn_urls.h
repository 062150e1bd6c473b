// The CDN base addresses of the client and of the HD map data, from the configuration.
#pragma once

#include <optional>
#include <string>

#include "runtime/result.h"

namespace commands::download {

// The resolved "S3_CDN_URL"; fails with "S3_CDN_URL not configured for this platform" when it is not a text.
runtime::Result<std::string> get_cdn_url();

// The resolved "HDMAP_CDN_URL" when it is a text; nothing otherwise (the HD map phase is then skipped).
std::optional<std::string> get_hdmap_cdn_url();

}  // namespace commands::download
