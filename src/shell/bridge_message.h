// The wire format between the page's glue script and the shell: one JSON message per call, one evaluated
// expression per reply or event.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace shell {

enum class CallKind {
    // One of the application's commands.
    invoke,
    // A shell-service operation ("store.get", "window.close", ...).
    call,
};

struct BridgeMessage {
    std::int64_t id = 0;
    CallKind kind = CallKind::invoke;
    std::string name;
    nlohmann::ordered_json args = nlohmann::ordered_json::object();
};

// Reads one posted message; fails (with a line fit for standard error) when it is not a JSON object with
// a positive integer "id", a "kind" of "invoke" or "call", a text "name" and an object (or absent) "args".
runtime::Result<BridgeMessage> parse_bridge_message(std::string_view text);

// window.__QUORVIN__.__reply(id, ok, value)
std::string reply_script(std::int64_t id, bool ok, const nlohmann::ordered_json& value);
// window.__QUORVIN__.__emit(event, payload)
std::string emit_script(std::string_view event, const nlohmann::ordered_json& payload);

inline constexpr const char* kUnknownCommandPrefix = "Unknown command: ";
inline constexpr const char* kOperationNotAllowedPrefix = "Operation not allowed: ";

}  // namespace shell
