// Which URLs the opener hands to the system: mailto:, tel:, http: and https: only, mail links rebuilt.
#pragma once

#include <string>
#include <string_view>

#include "runtime/result.h"

namespace shell {

inline constexpr const char* kUrlNotAllowedPrefix = "URL not allowed: ";

// The URL to open when its scheme (case-insensitive) is mailto, tel, http or https; otherwise fails with
// "URL not allowed: <url>". Web and tel URLs are answered unchanged. A mail link is rebuilt from its address
// and its first "subject" and "body" fields (names matched case-insensitively after percent-decoding, values
// escaped anew); every other field ("attach", "cc", "to", ...) and any fragment are dropped, and an address
// holding a space, a control character, "?", "&" or "#" (escaped or not) is refused.
runtime::Result<std::string> check_openable_url(std::string_view url);

}  // namespace shell
