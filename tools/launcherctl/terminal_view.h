// What launcherctl shows a person at a terminal: one live progress line and plain result lines.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace launcherctl {

// 1536 -> "1.5 KB": decimal units (1 KB = 1000 bytes, as the disk-space message counts), one decimal from KB
// up.
std::string human_bytes(std::uint64_t bytes);

// Whole seconds as "0:42", "12:05" or "3:02:09".
std::string human_duration(std::uint64_t seconds);

// "client  512.0 MB of 1.0 GB  12.3 MB/s  0:42 left" from a "download-progress" payload; no time left while
// the speed is unknown, "up to date" for a total of 0. Nothing for a payload that is not a progress record.
std::optional<std::string> progress_line(const nlohmann::ordered_json& payload);

// "verifying  120 of 4000 files" from a "verify-progress" payload; nothing for a payload that is not one.
std::optional<std::string> verify_line(const nlohmann::ordered_json& payload);

// "get_config: http://…", "start_download: done", "start_download failed: <text>". Texts print without
// quotes; other values as compact JSON.
std::string result_line(std::string_view command, bool ok, const nlohmann::ordered_json& value);

// "Reconnecting in 2 s (attempt 3 of 4): <reason>" from a "download-retry" payload; nothing for a payload
// that is not one.
std::optional<std::string> retry_line(const nlohmann::ordered_json& payload);

// An event as a sentence: "Unpacking…", "Checking the installed files…", "Download finished: 12 files
// downloaded.", "Download failed: <errors>", "An update was downloaded …", retry_line's, "Waiting for the
// server…", "The installed client is the verified one …". An event or payload it does not know prints as
// "name: payload" (payload left out when null).
std::string event_line(std::string_view name, const nlohmann::ordered_json& payload);

// The answer line of a refused "start_game" for an unknown client name, followed by the names the
// configuration knows: "Client 'X' not found in config (configured: DirectX, OpenGL)". `clients` is the
// platform's "CLIENTS" value; any other text, or no names, comes back unchanged.
std::string with_client_names(const std::string& error, const nlohmann::ordered_json& clients);

}  // namespace launcherctl
