/*
 * Turns event payloads and command answers into the text a person reads at a terminal. Nothing
 * here writes output or keeps state: each function builds its string from its arguments, so
 * drawing, timing and locking stay with the caller. The builders that return an optional check the
 * fields they need and give nothing when one is missing or has the wrong type. For event_line that
 * means falling back to the raw name and payload; for progress and verify events the caller simply
 * has no line to draw.
 */
#include "terminal_view.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace launcherctl {
namespace {

using Json = nlohmann::ordered_json;

// Strings come back bare, without JSON quotes or escapes. For other values the replace handler
// substitutes invalid UTF-8, where the default handler would throw.
std::string compact(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A non-negative whole number from a JSON number, or nothing.
std::optional<std::uint64_t> count(const Json& payload, const char* key) {
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_number()) return std::nullopt;
    // Reading as double accepts integers and fractions alike; the cast below drops the fraction,
    // so 2.9 counts as 2.
    double value = it->get<double>();
    // Must come before the cast: converting NaN, a negative figure or one past 64 bits is
    // undefined or meaningless. 1.8e19 lies just under 2^64 (about 1.845e19).
    if (!std::isfinite(value) || value < 0 || value > 1.8e19) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

}  // namespace

std::string human_bytes(std::uint64_t bytes) {
    constexpr std::array<const char*, 5> kUnits{"B", "KB", "MB", "GB", "TB"};
    if (bytes < 1000) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // 999.96 KB would print as "1000.0 KB": the next unit takes it.
    while (value >= 999.95 && unit + 1 < kUnits.size()) {
        // 1,500,000 goes to 1500, then 1.5, and prints as "1.5 MB". The loop stops at the last
        // unit, so larger figures keep growing in TB.
        value /= 1000.0;
        ++unit;
    }
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.1f %s", value, kUnits[unit]);
    return text.data();
}

std::string human_duration(std::uint64_t seconds) {
    std::array<char, 32> text{};
    std::uint64_t hours = seconds / 3600;
    // 10,929 seconds is 182 whole minutes, of which 2 lie beyond the 3 hours; with 9 seconds left
    // over it prints as "3:02:09".
    std::uint64_t minutes = seconds / 60 % 60;
    std::uint64_t rest = seconds % 60;
    if (hours > 0) {
        std::snprintf(text.data(), text.size(), "%llu:%02llu:%02llu", static_cast<unsigned long long>(hours),
                      static_cast<unsigned long long>(minutes), static_cast<unsigned long long>(rest));
    } else {
        std::snprintf(text.data(), text.size(), "%llu:%02llu", static_cast<unsigned long long>(minutes),
                      static_cast<unsigned long long>(rest));
    }
    return text.data();
}

std::optional<std::string> progress_line(const Json& payload) {
    if (!payload.is_object()) return std::nullopt;
    auto received = count(payload, "received");
    auto total = count(payload, "total");
    if (!received || !total) return std::nullopt;
    // A missing or unusable speed does not reject the payload: it counts as 0, which prints "0
    // B/s" and leaves out the time left.
    auto speed = count(payload, "speed").value_or(0);
    auto phase = payload.find("phase");
    std::string line = phase != payload.end() && phase->is_string() ? phase->get<std::string>() : "client";
    if (*total == 0) return line + "  up to date";
    line += "  " + human_bytes(*received) + " of " + human_bytes(*total);
    line += "  " + human_bytes(speed) + "/s";
    // Guards both the division by zero and the unsigned subtraction, which would wrap to a huge
    // figure if more was received than the total.
    if (speed > 0 && *received <= *total) {
        // Adding speed - 1 rounds up: 100 bytes left at 30 bytes a second give 129 / 30 = 4
        // seconds, not 3, so "0:00" shows only when nothing is left.
        line += "  " + human_duration((*total - *received + speed - 1) / speed) + " left";
    }
    return line;
}

std::optional<std::string> verify_line(const Json& payload) {
    if (!payload.is_object()) return std::nullopt;
    auto checked = count(payload, "checked");
    auto total = count(payload, "total");
    if (!checked || !total) return std::nullopt;
    return "verifying  " + std::to_string(*checked) + " of " + std::to_string(*total) + " files";
}

std::string result_line(std::string_view command, bool ok, const Json& value) {
    std::string line(command);
    if (!ok) return line + " failed: " + compact(value);
    // Null means success without a value; a failure with null would print as "null" instead.
    return line + ": " + (value.is_null() ? std::string("done") : compact(value));
}

namespace {

std::optional<std::string> step_sentence(const Json& payload) {
    if (!payload.is_object()) return std::nullopt;
    auto step = payload.find("step");
    if (step == payload.end() || !step->is_string()) return std::nullopt;
    const auto& name = step->get_ref<const std::string&>();
    if (name == "unpacking") return "Unpacking…";
    if (name == "verifying") return "Checking the installed files…";
    // An unknown step gives nothing, so event_line still shows it in raw form.
    return std::nullopt;
}

std::optional<std::string> complete_sentence(const Json& payload) {
    if (!payload.is_object()) return std::nullopt;
    auto success = payload.find("success");
    if (success == payload.end() || !success->is_boolean()) return std::nullopt;
    std::string errors;
    if (auto list = payload.find("errors"); list != payload.end() && list->is_array()) {
        // Errors need not be strings: compact turns each into text, and "; " goes only between
        // them.
        for (const auto& error : *list) errors += (errors.empty() ? "" : "; ") + compact(error);
    }
    if (!success->get<bool>()) {
        return errors.empty() ? std::string("Download failed.") : "Download failed: " + errors;
    }
    auto files = count(payload, "files_downloaded");
    // A missing or unreadable file count is treated like 0.
    if (!files || *files == 0) return std::string("Everything is up to date.");
    return "Download finished: " + std::to_string(*files) + (*files == 1 ? " file" : " files") +
           " downloaded.";
}

}  // namespace

std::optional<std::string> retry_line(const Json& payload) {
    if (!payload.is_object()) return std::nullopt;
    auto attempt = count(payload, "attempt");
    auto attempts = count(payload, "attempts");
    auto seconds = payload.find("seconds");
    if (!attempt || !attempts || seconds == payload.end() || !seconds->is_number()) return std::nullopt;
    const double wait = seconds->get<double>();
    if (!std::isfinite(wait) || wait < 0) return std::nullopt;
    std::array<char, 96> text{};
    // The wait is rounded up, so 1.2 seconds reads as "2 s" and a short wait does not show as 0.
    std::snprintf(text.data(), text.size(), "Reconnecting in %.0f s (attempt %llu of %llu)", std::ceil(wait),
                  static_cast<unsigned long long>(*attempt), static_cast<unsigned long long>(*attempts));
    std::string line = text.data();
    auto reason = payload.find("reason");
    // The reason is appended to the string, not formatted into the fixed buffer, so its length is
    // not cut. An empty one adds no trailing colon.
    if (reason != payload.end() && reason->is_string() && !reason->get<std::string>().empty())
        line += ": " + reason->get<std::string>();
    return line;
}

std::string event_line(std::string_view name, const Json& payload) {
    std::optional<std::string> sentence;
    if (name == "download-step") sentence = step_sentence(payload);
    if (name == "download-complete") sentence = complete_sentence(payload);
    if (name == "download-retry") sentence = retry_line(payload);
    // The object check must come first, because value() throws on other JSON types. With stalled
    // false or absent, the event falls through to its raw form.
    if (name == "download-stalled" && payload.is_object() && payload.value("stalled", false)) {
        sentence = "Waiting for the server…";
    }
    if (name == "install-verified")
        sentence =
            "The installed client is the verified one: it can be played while the update check goes on.";
    if (name == "update-staged") {
        sentence = "An update was downloaded; it is installed once the game has closed (apply_update).";
    }
    if (sentence) return *sentence;
    std::string line(name);
    return payload.is_null() ? line : line + ": " + compact(payload);
}

std::string with_client_names(const std::string& error, const Json& clients) {
    // Both ends of the text must match, so the name between them can be anything; other errors
    // pass through untouched.
    if (!error.starts_with("Client '") || !error.ends_with("' not found in config") || !clients.is_object()) {
        return error;
    }
    std::string names;
    for (const auto& [name, file] : clients.items()) {
        // Entries whose value is not a string are not listed as clients.
        if (file.is_string()) names += (names.empty() ? "" : ", ") + name;
    }
    return names.empty() ? error : error + " (configured: " + names + ")";
}

}  // namespace launcherctl
