// Reading the JSON text of a command's arguments (the page's messages, launcherctl's argument) into the
// ordered tree the commands take.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "runtime/result.h"

namespace launcher_lib {

// Objects of more members than this find a member by a hash index instead of walking them all.
inline constexpr std::size_t kIndexedObjectMembers = 16;

// The deepest nesting of objects and arrays a message may have, and the failure beyond it.
inline constexpr std::size_t kArgsMaxDepth = 64;
inline constexpr std::string_view kArgsTooDeep = "nesting deeper than 64 levels";

// Parses `text` into the same tree nlohmann::ordered_json::parse gives (members in document order; a name
// written twice keeps its first place and its last value; the same numbers, strings and nesting), but in time
// proportional to the text: ordered_json's own parser finds each new member by walking every member before
// it, which a manifest of a few hundred thousand files turns into minutes. Fails with the library's
// description ("[json.exception.parse_error.101] parse error at line 1, column 2: ..."). When given,
// `name_comparisons` is increased by every comparison of a new member's name with a name already read.
runtime::Result<nlohmann::ordered_json> parse_args_json(std::string_view text,
                                                        std::size_t* name_comparisons = nullptr);

}  // namespace launcher_lib
