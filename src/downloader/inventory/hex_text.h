// Lower-case hexadecimal text of a digest's bytes, as manifests state digests.
#pragma once

#include <span>
#include <string>

namespace downloader {

inline std::string hex_text(std::span<const unsigned char> bytes) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        text.push_back(hex_digits[byte >> 4]);
        text.push_back(hex_digits[byte & 0x0f]);
    }
    return text;
}

}  // namespace downloader
