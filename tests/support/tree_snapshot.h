// What a folder holds, to show that a hostile case changed nothing where it had no business.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace test_support {

// Every entry below `root` (links not followed) as relative path -> kind, mode and content (files) or target
// (links); entries below `skip` (a path below `root`) are left out.
std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root,
                                                 const std::filesystem::path& skip = {});

}  // namespace test_support
