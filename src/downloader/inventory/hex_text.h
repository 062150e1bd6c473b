// Lower-case hexadecimal text of a digest's bytes, as manifests state digests, and back.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace downloader {

inline std::string hex_text(std::span<const unsigned char> bytes) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    std::string text(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        text[2 * i] = hex_digits[bytes[i] >> 4];
        text[2 * i + 1] = hex_digits[bytes[i] & 0x0f];
    }
    return text;
}

// Fills `bytes` from `text`, exactly two lower-case hex digits a byte; false (with `bytes` unspecified) for
// anything else.
inline bool hex_bytes(std::string_view text, std::span<unsigned char> bytes) {
    if (text.size() != 2 * bytes.size()) return false;
    auto value = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = value(text[2 * i]);
        const int low = value(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}

}  // namespace downloader
