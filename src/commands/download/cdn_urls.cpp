// CDN lookups in the built-in configuration.
#include "commands/download/cdn_urls.h"

#include "commands/config/config.h"

namespace commands::download {

// Both lookups resolve their key for the active platform, so init_config must have run. A missing
// or non-string value is an error for the client address but just an empty result for the HD map.
runtime::Result<std::string> get_cdn_url() {
    auto value = config::get_platform_value("S3_CDN_URL");
    if (!value || !value->is_string()) return runtime::fail("S3_CDN_URL not configured for this platform");
    return value->get<std::string>();
}

std::optional<std::string> get_hdmap_cdn_url() {
    auto value = config::get_platform_value("HDMAP_CDN_URL");
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace commands::download
