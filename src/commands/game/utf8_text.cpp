// UTF-8 decoding, case folding through the C.UTF-8 locale, and the Unicode White_Space set.
#include "commands/game/utf8_text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <optional>

namespace commands::game {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One decoded character and the bytes it took; nothing for an invalid sequence, whose length is then the
// number of bytes to skip (the maximal prefix of a valid sequence, at least one).
struct Decoded {
    std::optional<char32_t> code_point;
    std::size_t length;
};

Decoded decode_one(std::string_view bytes, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1};
    std::size_t need = 0;
    char32_t value = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1, value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2, value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3, value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {std::nullopt, 1};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (at + i >= bytes.size()) return {std::nullopt, i};
        unsigned char next = byte(at + i);
        unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
        if (next < lo || next > hi) return {std::nullopt, i};
        value = (value << 6) | (next & 0x3F);
    }
    return {value, need + 1};
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

char32_t to_lower(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    // The process's own locale may be "C", which maps nothing beyond ASCII.
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 == static_cast<locale_t>(nullptr)) return c;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
}

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        auto decoded = decode_one(bytes, at);
        if (!decoded.code_point) return false;
        at += decoded.length;
    }
    return true;
}

std::string to_lower_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        auto decoded = decode_one(bytes, at);
        append_utf8(out, decoded.code_point ? to_lower(*decoded.code_point) : kReplacement);
        at += decoded.length;
    }
    return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto decoded = decode_one(text, begin);
        if (!decoded.code_point || !is_unicode_whitespace(*decoded.code_point)) break;
        begin += decoded.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the lead byte of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        auto decoded = decode_one(text, start);
        if (!decoded.code_point || start + decoded.length != end ||
            !is_unicode_whitespace(*decoded.code_point)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace commands::game
