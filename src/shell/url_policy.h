// Which URLs the opener hands to the system: mailto:, tel:, http: and https: only.
#pragma once

#include <string>
#include <string_view>

#include "runtime/result.h"

namespace shell {

inline constexpr const char* kUrlNotAllowedPrefix = "URL not allowed: ";

// The URL unchanged when its scheme (case-insensitive) is mailto, tel, http or https; otherwise fails with
// "URL not allowed: <url>".
runtime::Result<std::string> check_openable_url(std::string_view url);

}  // namespace shell
