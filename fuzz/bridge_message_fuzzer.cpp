// The page bridge's message reader, and the reply script built from what it read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/bridge_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = shell::parse_bridge_message(text);
    if (!message) {
        if (message.error().empty()) std::abort();
        return 0;
    }
    if (message->id <= 0) std::abort();
    (void)shell::reply_script(message->id, true, message->args);
    (void)shell::emit_script(message->name, message->args);
    return 0;
}
