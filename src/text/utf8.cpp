// The one UTF-8 decoder: lead byte ranges and second-byte bounds after the Unicode standard's table 3-7.
#include "text/utf8.h"

#include <cstdint>

namespace text {

// Converts between UTF-8 bytes and code points. Decoding classifies the lead byte, which fixes how
// many bytes follow and how far the second may range, then takes six bits from each of them; the
// validity check walks a whole text with those steps, and appending does the reverse. Nothing is
// kept between calls: a caller moves on by the length each step returns.
Utf8Step decode_utf8(std::string_view bytes, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1};
    std::size_t need = 0;
    char32_t value = 0;
    unsigned char low = 0x80;  // allowed range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1, value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2, value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3, value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {std::nullopt, 1};
    }
    // A missing or unfit byte ends the step with the count of bytes accepted before it, so that
    // byte is read again as a possible lead: E2 82 41 gives no character with length 2, then `A`.
    for (std::size_t i = 1; i <= need; ++i) {
        if (at + i >= bytes.size()) return {std::nullopt, i};
        const unsigned char next = byte(at + i);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (next < lo || next > hi) return {std::nullopt, i};
        // For E2 82 AC the value grows from 2 to 0x82 and then to 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    return {value, need + 1};
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        // ASCII, the common case, a byte at a time without decoding.
        if (static_cast<unsigned char>(bytes[at]) < 0x80) {
            ++at;
            continue;
        }
        const Utf8Step step = decode_utf8(bytes, at);
        if (!step.code_point) return false;
        at += step.length;
    }
    return true;
}

void append_utf8(std::string& out, char32_t code_point) {
    const auto c = static_cast<std::uint32_t>(code_point);
    // Each limit is the first value too large for that many bytes, which keeps the form shortest:
    // U+00E9 becomes C3 A9.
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

}  // namespace text
