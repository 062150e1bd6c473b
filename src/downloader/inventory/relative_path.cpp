// Relative path keys: the path's bytes read as UTF-8 with replacement (text/utf8.h), "/" between components.
#include "downloader/inventory/relative_path.h"

#include <vector>

#include "text/utf8.h"

namespace downloader {
namespace {

// Components without the empty and "." ones, so "a//b/./c/" and "a/b/c" compare equal.
std::vector<std::filesystem::path> significant_components(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> parts;
    for (const auto& part : path) {
        // Iterating a path that ends in "/" gives an empty last component, which is dropped here.
        // ".." is kept as an ordinary component and not resolved.
        if (part.empty() || part == ".") continue;
        parts.push_back(part);
    }
    return parts;
}

}  // namespace

// Most names are plain ASCII without a backslash: their key is the bytes themselves.
bool is_own_key(std::string_view path_bytes) {
    bool plain = true;
    for (const char byte : path_bytes) plain &= static_cast<unsigned char>(byte) < 0x80 && byte != '\\';
    return plain;
}

std::string path_key_of(std::string&& path_bytes) {
    if (is_own_key(path_bytes)) return std::move(path_bytes);
    return path_key(path_bytes);
}

std::string path_key(std::string_view path_bytes) {
    if (is_own_key(path_bytes)) return std::string(path_bytes);
    std::string key;
    key.reserve(path_bytes.size());
    std::size_t at = 0;
    while (at < path_bytes.size()) {
        const text::Utf8Step step = text::decode_utf8(path_bytes, at);
        if (!step.code_point) {
            key.append(text::kReplacementCharacter);
        } else if (*step.code_point == U'\\') {
            key.push_back('/');
        } else {
            key.append(path_bytes.substr(at, step.length));
        }
        at += step.length;
    }
    return key;
}

std::string relative_path_key(const std::filesystem::path& path, const std::filesystem::path& root) {
    const auto root_parts = significant_components(root);
    const auto path_parts = significant_components(path);
    // Equal counts pass too, so a path equal to the root gives an empty key. With root "/srv/app"
    // (3 parts, counting "/") and path "/srv/app/data/x.bin" (5 parts), parts 3 and 4 remain and
    // give "data/x.bin".
    bool below_root = root_parts.size() <= path_parts.size() && path.is_absolute() == root.is_absolute();
    for (std::size_t i = 0; below_root && i < root_parts.size(); ++i)
        below_root = root_parts[i] == path_parts[i];
    // The path is converted as given here, with any "." and doubled "/" still in it.
    if (!below_root) return path_key(path.native());

    std::string relative;
    for (std::size_t i = root_parts.size(); i < path_parts.size(); ++i) {
        if (!relative.empty()) relative.push_back('/');
        relative.append(path_parts[i].native());
    }
    // Conversion comes last, so the root was compared on unconverted components.
    return path_key(relative);
}

}  // namespace downloader
