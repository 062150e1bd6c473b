// What launcherctl tells about its commands: the help text and the nearest name to a mistyped one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcherctl {

struct CommandHelp {
    std::string_view name;
    std::string_view arguments;  // the JSON-ARGS a person types, empty when there are none
    std::string_view what;
};

// Every command of the launcher, in the order the help lists them.
const std::vector<CommandHelp>& command_help();

// The whole "--help" text: commands and options each in two aligned columns.
std::string help_text();

// The name in `names` closest to `typed` (letter case aside, by edit distance), when it is close enough to be
// what was meant: at most a third of the longer name's letters differ, and at least one.
std::optional<std::string_view> nearest_command(std::string_view typed,
                                                const std::vector<std::string_view>& names);

}  // namespace launcherctl
