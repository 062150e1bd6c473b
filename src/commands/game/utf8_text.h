// Names and settings lines read as UTF-8 (text/utf8.h): lower case with replacement, white space.
#pragma once

#include <string>
#include <string_view>

namespace commands::game {

// `bytes` as UTF-8 in lower case (Unicode simple case mapping); each invalid sequence becomes U+FFFD.
std::string to_lower_utf8(std::string_view bytes);

// `text` (valid UTF-8) without the Unicode white space at either end.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace commands::game
