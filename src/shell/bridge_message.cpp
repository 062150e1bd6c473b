// Parsing of the page's messages and the JavaScript expressions that answer them.
#include "shell/bridge_message.h"

#include "lib/args_json.h"

namespace shell {
namespace {

using Json = nlohmann::ordered_json;

// JSON text that is also a safe JavaScript literal: invalid UTF-8 is replaced, and U+2028/U+2029 (line
// terminators in older JavaScript) are escaped.
std::string js_literal(const Json& value) {
    // The replace handler matters because dump throws on invalid UTF-8 by default. With ASCII
    // escaping off (false), U+2028 and U+2029 come out as raw three-byte sequences, which the loop
    // below looks for.
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // compare clamps the length at the end of the text, so a tail of one or two bytes simply
        // does not match.
        if (text.compare(i, 3, "\xE2\x80\xA8") == 0) {
            out += "\\u2028";
            // Skips two bytes; the loop's own increment passes the third.
            i += 2;
        } else if (text.compare(i, 3, "\xE2\x80\xA9") == 0) {
            out += "\\u2029";
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

runtime::Result<BridgeMessage> parse_bridge_message(std::string_view text) {
    // A message may carry a whole manifest: its objects are built member by member without a look-up each.
    auto read = launcher_lib::parse_args_json(text);
    if (!read) return runtime::fail("bridge: message is not JSON: " + read.error());
    Json message = std::move(*read);
    if (!message.is_object()) return runtime::fail("bridge: message is not a JSON object");
    BridgeMessage parsed;
    auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer() || id->get<std::int64_t>() <= 0) {
        return runtime::fail("bridge: message without a positive integer id");
    }
    parsed.id = id->get<std::int64_t>();
    auto kind = message.find("kind");
    if (kind != message.end() && *kind == "invoke") {
        parsed.kind = CallKind::invoke;
    } else if (kind != message.end() && *kind == "call") {
        parsed.kind = CallKind::call;
    } else {
        return runtime::fail("bridge: message " + std::to_string(parsed.id) + " without kind invoke or call");
    }
    auto name = message.find("name");
    if (name == message.end() || !name->is_string()) {
        return runtime::fail("bridge: message " + std::to_string(parsed.id) + " without a name");
    }
    parsed.name = name->get<std::string>();
    auto args = message.find("args");
    if (args != message.end() && !args->is_null()) {
        if (!args->is_object())
            return runtime::fail("bridge: message " + std::to_string(parsed.id) + " args not an object");
        parsed.args = std::move(*args);
    }
    return parsed;
}

// For id 7, true and the value null the result is window.__QUORVIN__.__reply(7, true, null).
std::string reply_script(std::int64_t id, bool ok, const Json& value) {
    return "window.__QUORVIN__.__reply(" + std::to_string(id) + ", " + (ok ? "true" : "false") + ", " +
           js_literal(value) + ")";
}

// The event name is encoded like the payload, so a quote inside it cannot end the string.
std::string emit_script(std::string_view event, const Json& payload) {
    return "window.__QUORVIN__.__emit(" + js_literal(Json(std::string(event))) + ", " + js_literal(payload) +
           ")";
}

}  // namespace shell
