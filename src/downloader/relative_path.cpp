// Relative path keys and the lossy UTF-8 conversion behind them.
#include "downloader/relative_path.h"

#include <cstdint>
#include <vector>

namespace downloader {
namespace {

// Turns paths into text keys that are valid UTF-8 and use "/" between components.
// relative_path_key compares path and root component by component, joins what lies below the root,
// and passes the result through path_key, which replaces invalid bytes and turns backslashes into
// slashes. The work is purely textual: the file system is not consulted and ".." is not resolved.
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at `at`, or 0 with `invalid_length` set to the length of the
// maximal invalid subpart to replace.
std::size_t valid_sequence_length(std::string_view bytes, std::size_t at, std::size_t& invalid_length) {
    const auto lead = static_cast<std::uint8_t>(bytes[at]);
    std::size_t needed = 0;
    // Only the second byte's range depends on the lead byte; later ones may be anything from 0x80
    // to 0xBF.
    std::uint8_t second_low = 0x80;
    std::uint8_t second_high = 0xBF;
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters.
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        if (lead == 0xE0) second_low = 0xA0;   // no overlong forms
        if (lead == 0xED) second_high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        if (lead == 0xF0) second_low = 0x90;   // no overlong forms
        if (lead == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
    } else {
        invalid_length = 1;
        return 0;
    }
    for (std::size_t i = 1; i <= needed; ++i) {
        const std::uint8_t low = i == 1 ? second_low : std::uint8_t{0x80};
        const std::uint8_t high = i == 1 ? second_high : std::uint8_t{0xBF};
        // A sequence cut off by the end of the text counts as one invalid piece: a final E2 82
        // gives length 2 and so a single replacement character.
        if (at + i >= bytes.size()) {
            invalid_length = i;
            return 0;
        }
        const auto byte = static_cast<std::uint8_t>(bytes[at + i]);
        // The offending byte is not consumed, as it may start a valid sequence. In E2 41, only E2
        // is replaced and "A" is kept.
        if (byte < low || byte > high) {
            invalid_length = i;
            return 0;
        }
    }
    return needed + 1;
}

// Components without the empty and "." ones, so "a//b/./c/" and "a/b/c" compare equal.
std::vector<std::filesystem::path> significant_components(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> parts;
    for (const auto& part : path) {
        if (part.empty() || part == ".") continue;
        parts.push_back(part);
    }
    return parts;
}

}  // namespace

std::string path_key(std::string_view path_bytes) {
    std::string key;
    key.reserve(path_bytes.size());
    std::size_t at = 0;
    while (at < path_bytes.size()) {
        std::size_t invalid_length = 0;
        const std::size_t length = valid_sequence_length(path_bytes, at, invalid_length);
        if (length == 0) {
            key.append(replacement_character);
            // invalid_length is at least 1 whenever the length is 0, so the loop moves on.
            at += invalid_length;
            continue;
        }
        if (length == 1 && path_bytes[at] == '\\') {
            key.push_back('/');
        } else {
            key.append(path_bytes.substr(at, length));
        }
        at += length;
    }
    return key;
}

std::string relative_path_key(const std::filesystem::path& path, const std::filesystem::path& root) {
    const auto root_parts = significant_components(root);
    const auto path_parts = significant_components(path);
    // The size comparison also keeps the loop below from indexing past the end of path_parts.
    bool below_root = root_parts.size() <= path_parts.size() && path.is_absolute() == root.is_absolute();
    for (std::size_t i = 0; below_root && i < root_parts.size(); ++i)
        below_root = root_parts[i] == path_parts[i];
    // A path outside the root keeps its full text as its key.
    if (!below_root) return path_key(path.native());

    std::string relative;
    // With root "/a/b/" and path "/a/./b/c//d" the parts left are "c" and "d", giving "c/d". A
    // path equal to the root gives an empty key.
    for (std::size_t i = root_parts.size(); i < path_parts.size(); ++i) {
        if (!relative.empty()) relative.push_back('/');
        relative.append(path_parts[i].native());
    }
    return path_key(relative);
}

}  // namespace downloader
