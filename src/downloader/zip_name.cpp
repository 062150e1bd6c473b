// Code page 437, the UTF-8 flag's rule and the Info-ZIP Unicode Path field, in one place for every ZIP
// reader.
#include "downloader/zip_name.h"

#include <zlib.h>

#include <cstdint>

namespace downloader {
namespace {

// Code page 437 above 0x7F; the lower half is ASCII.
constexpr char16_t cp437_high[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

}  // namespace

// Copies bytes below 0x80 and maps the rest through the table. The table's values all fit in two
// or three UTF-8 bytes, so no four-byte form is needed, and any input converts.
std::string cp437_to_utf8(std::string_view raw) {
    std::string text;
    text.reserve(raw.size());
    for (char c : raw) {
        // Plain char may be signed, which would make the upper half negative and spoil the
        // comparison and the table index.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            text.push_back(c);
            continue;
        }
        char16_t code = cp437_high[byte - 0x80];
        // Byte 0x80 maps to 0x00C7 and becomes C3 87; byte 0xB0 maps to 0x2591 and becomes E2 96
        // 91.
        if (code < 0x800) {
            text.push_back(static_cast<char>(0xC0 | code >> 6));
        } else {
            text.push_back(static_cast<char>(0xE0 | code >> 12));
            text.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
        }
        text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
    return text;
}

// Decodes each sequence and checks the resulting code point as well as the byte pattern. Empty
// text is valid.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = (lead & 0xE0) == 0xC0   ? 2
                             : (lead & 0xF0) == 0xE0 ? 3
                             : (lead & 0xF8) == 0xF0 ? 4
                                                     : 0;
        // Refuses a stray continuation byte, an impossible lead byte, and a sequence cut off by
        // the end of the text.
        if (length == 0 || i + length > text.size()) return false;
        // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3
        // and 4.
        std::uint32_t code = lead & (0x7Fu >> length);
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3Fu);
        }
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms, surrogates and values above the Unicode range. C0 80 decodes to
        // 0, which is below the two-byte minimum of 0x80.
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// The field holds a version byte of 1, a little-endian CRC-32 of the raw name, and then the UTF-8
// name.
std::optional<std::string> unicode_path_name(std::string_view field, std::string_view raw_name) {
    if (field.size() < 5 || field[0] != 1) return std::nullopt;
    std::uint32_t stored_crc = 0;
    for (int i = 0; i < 4; ++i)
        stored_crc |= static_cast<std::uint32_t>(static_cast<unsigned char>(field[1 + i])) << (8 * i);
    const auto name_crc = static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(raw_name.data()), raw_name.size()));
    std::string_view text = field.substr(5);
    // A CRC that does not match means the field was written for a different raw name, so its text
    // must not replace this one.
    if (stored_crc != name_crc || !is_valid_utf8(text)) return std::nullopt;
    return std::string(text);
}

}  // namespace downloader
