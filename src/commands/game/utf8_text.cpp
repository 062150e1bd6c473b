// Case folding through the C.UTF-8 locale, and the Unicode White_Space set.
#include "commands/game/utf8_text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "text/utf8.h"

namespace commands::game {
namespace {

// Lower-cases and trims UTF-8 one code point at a time through the decoder of text/utf8.h.
// Lower-casing builds a new string and replaces what cannot be decoded, while trimming returns a
// view into the caller's bytes, which must outlive it, and stops at anything it cannot decode.
constexpr char32_t kReplacement = 0xFFFD;

char32_t to_lower(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    // The process's own locale may be "C", which maps nothing beyond ASCII.
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // Without that locale only ASCII letters are lowered; other characters pass through unchanged.
    if (utf8 == static_cast<locale_t>(nullptr)) return c;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
}

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::string to_lower_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        auto decoded = text::decode_utf8(bytes, at);
        text::append_utf8(out, decoded.code_point ? to_lower(*decoded.code_point) : kReplacement);
        at += decoded.length;
    }
    return out;
}

std::string_view trim_unicode_whitespace(std::string_view line) {
    std::size_t begin = 0;
    while (begin < line.size()) {
        auto decoded = text::decode_utf8(line, begin);
        if (!decoded.code_point || !is_unicode_whitespace(*decoded.code_point)) break;
        begin += decoded.length;
    }
    std::size_t end = line.size();
    // A line of white space alone has begin at its end already, so this loop is skipped and the
    // view is empty.
    while (end > begin) {
        // Step back to the lead byte of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
        auto decoded = text::decode_utf8(line, start);
        // The character must end exactly at `end`, or stray continuation bytes would be cut off
        // with it. For a final E3 80 80, start steps back to E3, U+3000 is decoded and end drops
        // by 3.
        if (!decoded.code_point || start + decoded.length != end ||
            !is_unicode_whitespace(*decoded.code_point)) {
            break;
        }
        end = start;
    }
    return line.substr(begin, end - begin);
}

}  // namespace commands::game
