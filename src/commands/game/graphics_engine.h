// The "get_graphics_engine" command: the graphics engine the client last used, from its settings file.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/result.h"

namespace commands::game {

// The number of the first line "graphicsEngine: N" (surrounding white space aside) whose N is a decimal
// 32-bit integer; 0 when no line has one or when `settings` is not UTF-8.
std::int32_t graphics_engine_from_settings(std::string_view settings);

// graphics_engine_from_settings over "config.otml" in the client's settings folder; 0 when the file cannot
// be read. Fails only when there is no home folder ("Failed to resolve home directory").
runtime::Result<std::int32_t> get_graphics_engine();

}  // namespace commands::game
