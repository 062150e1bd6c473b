// The configuration of a whole test program: it is set once per process, so the first fixture to ask sets it
// (on Linux, chosen as a value) and every later call only selects the platform again.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>

#include "commands/config/config.h"
#include "platform/platform_key.h"

namespace commands_test {

// Selects Linux and, the first time, sets `config`; `after` (the content keys, say) runs once beside it.
template <typename After = void (*)()>
void configure_once(
    const nlohmann::ordered_json& config, After after = [] {}) {
    platform::select_platform(platform::Platform::Linux);
    static std::once_flag once;
    std::call_once(once, [&] {
        commands::config::init_config(config.dump());
        after();
    });
}

}  // namespace commands_test
