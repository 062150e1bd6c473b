// The reader of the client's settings file for the graphics engine it last used.
#include <cstdint>
#include <string_view>

#include "commands/game/graphics_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)commands::game::graphics_engine_from_settings(
        std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
