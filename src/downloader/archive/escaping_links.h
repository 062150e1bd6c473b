// The last containment check of an extraction: links that, all together, lead out of the install folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace downloader {

// Deletes every symbolic link below `root` that does not stay inside it wherever `root` lives (see
// link_stays_inside: an absolute target, a walk that passes above `root` even to come back in by its name),
// and answers their paths below it. Each link was checked when it was made, but links made later can turn an
// earlier one outwards, and links left by an earlier run count too. Links that stay inside are kept; folders
// are not entered through links.
std::vector<std::string> remove_escaping_links(const std::filesystem::path& root);

}  // namespace downloader
