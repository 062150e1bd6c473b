// Reading the client's graphicsEngine setting from config.otml.
#include "commands/game/graphics_engine.h"

#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "commands/game/utf8_text.h"
#include "platform/folders.h"
#include "text/utf8.h"

namespace commands::game {

namespace {

// Finds the engine number in the client's settings text and falls back to 0 when there is none to
// use. get_graphics_engine loads the whole file, graphics_engine_from_settings checks its encoding
// once and then walks it line by line, and parse_int32 judges each candidate value. Only a missing
// settings folder reaches the caller as an error.
constexpr std::string_view kSettingsFile = "config.otml";
constexpr std::string_view kEngineKey = "graphicsEngine:";

// An optional single sign and one or more decimal digits, nothing else, within the 32-bit range.
std::optional<std::int32_t> parse_int32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    // The largest magnitude the sign allows: 2147483648 after a minus, 2147483647 otherwise. The
    // first does not fit 32 bits, hence the wider type.
    const std::int64_t limit = negative ? -std::int64_t{std::numeric_limits<std::int32_t>::min()}
                                        : std::int64_t{std::numeric_limits<std::int32_t>::max()};
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Checked after each digit, so a long run of digits is refused before it can overflow 64
        // bits.
        if (value > limit) return std::nullopt;
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace

std::int32_t graphics_engine_from_settings(std::string_view settings) {
    if (!text::is_valid_utf8(settings)) return 0;
    while (!settings.empty()) {
        auto feed = settings.find('\n');
        std::string_view line = settings.substr(0, feed);
        // The last line may lack a line feed; npos + 1 would wrap to 0, remove nothing and loop
        // forever.
        settings.remove_prefix(feed == std::string_view::npos ? settings.size() : feed + 1);
        line = trim_unicode_whitespace(line);
        if (!line.starts_with(kEngineKey)) continue;
        // An unusable value does not end the search: "graphicsEngine: x" followed by
        // "graphicsEngine: 2" gives 2.
        if (auto number = parse_int32(trim_unicode_whitespace(line.substr(kEngineKey.size()))))
            return *number;
    }
    return 0;
}

runtime::Result<std::int32_t> get_graphics_engine() {
    auto folder = platform::otclient_config_dir();
    if (!folder) return runtime::fail(folder.error());
    // C streams: a read error (a folder in place of the file) is a status here, not an exception.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(
        std::fopen((*folder / kSettingsFile).c_str(), "rb"), &std::fclose);
    if (!file) return 0;
    std::string settings;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get())) settings.append(buffer, n);
    // fread returns 0 at the end and on an error alike; after an error the part already read is
    // dropped.
    if (std::ferror(file.get())) return 0;
    return graphics_engine_from_settings(settings);
}

}  // namespace commands::game
