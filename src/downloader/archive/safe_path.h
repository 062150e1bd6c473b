// The two rules that keep archive entries inside the destination folder: safe names and containment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace downloader {

// True when a stored entry name describes a place below its starting folder: no NUL character, not absolute
// ("/" or "\" first), no drive prefix ("C:"), and no ".." part that would climb above the start.
bool is_safe_name(std::string_view name);

// The parts of a stored name, split at "/" and "\" (empty parts dropped; "." and ".." kept).
std::vector<std::string> name_parts(std::string_view name);

// `parts` of a safe name as one path, "/" between them: "." parts dropped, each ".." taking the part before
// it away. Where a file lands when no link lies on its way ("a/../c.txt" lands at "c.txt").
std::string lexical_path(const std::vector<std::string>& parts);

// The parts of a symbolic link's target, split at "/" only (empty parts dropped).
std::vector<std::string> link_target_parts(std::string_view target);

// Where `parts`, read from the absolute real folder `start`, end up when the file system resolves them:
// existing symbolic links are followed, "." stays, ".." goes up, missing parts are taken as names.
// Empty when the walk meets a link loop or a link that cannot be read.
std::optional<std::filesystem::path> resolve_like_file_system(const std::filesystem::path& start,
                                                              const std::vector<std::string>& parts);

// The real location of a folder that may not exist yet (its existing parts resolved, the rest appended).
std::optional<std::filesystem::path> real_location(const std::filesystem::path& folder);

// True when `place` is `root` or lies below it (both absolute and free of "." and ".." parts).
bool is_within(const std::filesystem::path& root, const std::filesystem::path& place);

// True when `parts` read from the real folder `start` resolve to `root` or a place below it.
bool stays_inside(const std::filesystem::path& root, const std::filesystem::path& start,
                  const std::vector<std::string>& parts);

// True when a symbolic link in the real folder `link_folder` (at or below `root`) with `target` stays inside
// `root` wherever `root` itself lives or is later moved: the target is relative, read as text it never climbs
// above `root`, and resolving it never leaves `root` at any step (no ".." above it, no link with an absolute
// target on the way). Reaching back in through the root's own name or absolute path does not count as inside.
bool link_stays_inside(const std::filesystem::path& root, const std::filesystem::path& link_folder,
                       std::string_view target);

}  // namespace downloader
