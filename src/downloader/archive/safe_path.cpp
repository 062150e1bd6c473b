// Safe-name and containment checks for archive entries, resolving paths the way the file system does.
#include "downloader/archive/safe_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <deque>
#include <iterator>

namespace downloader {
namespace fs = std::filesystem;
namespace {

// Linux gives up on a path after this many links too.
constexpr int max_links_followed = 40;

// Stored entry names are split at both characters, while link targets are split at "/" only
// (link_target_parts), since Linux takes "\" in a target as part of a name.
bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// readlink cuts a long target without an error, so a result that fills the buffer may be
// incomplete and is read again: a 256-byte target fills the first buffer and is accepted at 512.
std::optional<std::string> read_link(const fs::path& link) {
    std::string target(256, '\0');
    while (true) {
        ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
        if (length < 0) return std::nullopt;
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// Read as text, starting `depth` folders below the root, `parts` never climb above it.
template <typename Parts>
bool never_climbs_above_root(const Parts& parts, std::size_t depth) {
    // Depth is tested at every "..", not just at the end: from depth 0, "a/../../b" goes 1, 0 and
    // then fails, although its last part would bring the count back up.
    for (const auto& part : parts) {
        if (part == ".") continue;
        if (part == "..") {
            if (depth == 0) return false;
            --depth;
        } else {
            ++depth;
        }
    }
    return true;
}

}  // namespace

bool is_safe_name(std::string_view name) {
    // File system calls take C strings, so they would see only the part before a NUL, not the name
    // checked here.
    if (name.find('\0') != std::string_view::npos) return false;
    if (name.empty()) return true;
    if (is_separator(name.front())) return false;
    // The cast matters because isalpha is undefined for negative char values, which bytes above
    // 0x7F can be.
    if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return false;
    return never_climbs_above_root(name_parts(name), 0);
}

std::vector<std::string> name_parts(std::string_view name) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (begin <= name.size()) {
        std::size_t end = begin;
        while (end < name.size() && !is_separator(name[end])) ++end;
        if (end > begin) parts.emplace_back(name.substr(begin, end - begin));
        begin = end + 1;
    }
    return parts;
}

std::string lexical_path(const std::vector<std::string>& parts) {
    std::vector<std::string_view> resolved;
    for (const auto& part : parts) {
        if (part == ".") continue;
        if (part == "..") {
            // A ".." with nothing before it is dropped, so the result cannot climb; names that
            // passed is_safe_name don't reach this case.
            if (!resolved.empty()) resolved.pop_back();
            continue;
        }
        resolved.push_back(part);
    }
    std::string path;
    for (const auto part : resolved) {
        if (!path.empty()) path += '/';
        path += part;
    }
    return path;
}

std::vector<std::string> link_target_parts(std::string_view target) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (begin <= target.size()) {
        std::size_t end = target.find('/', begin);
        if (end == std::string_view::npos) end = target.size();
        if (end > begin) parts.emplace_back(target.substr(begin, end - begin));
        begin = end + 1;
    }
    return parts;
}

namespace {

// The walk of resolve_like_file_system; with `confine`, it fails as soon as it would leave that folder (a
// ".." above it, or a link with an absolute target).
std::optional<fs::path> resolve(const fs::path& start, const std::vector<std::string>& parts,
                                const fs::path* confine) {
    // Number of folder names in `confine`. For "/srv/game" it is 2, so ".." may shorten a
    // three-name location to two names but no further.
    std::size_t floor = 0;
    if (confine != nullptr) {
        // Comparing lengths with `floor` is enough only because the location begins with the names
        // of `confine` and never loses them.
        if (!is_within(*confine, start)) return std::nullopt;
        for (const auto& part : confine->relative_path()) {
            if (!part.empty()) ++floor;
        }
    }
    std::vector<std::string> location;
    for (const auto& part : start.relative_path()) {
        if (!part.empty()) location.push_back(part.string());
    }
    auto current = [&location] {
        fs::path path = "/";
        for (const auto& name : location) path /= name;
        return path;
    };
    // Parts still to be walked. A link's target goes in at the front, so it is resolved before
    // whatever followed the link.
    std::deque<std::string> pending(parts.begin(), parts.end());
    int links_followed = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part.empty() || part == ".") continue;
        // ".." removes the last resolved name, so after a link it goes up from where the link led,
        // not from the folder that holds the link.
        if (part == "..") {
            if (confine != nullptr && location.size() <= floor) return std::nullopt;
            if (!location.empty()) location.pop_back();
            continue;
        }
        fs::path candidate = current() / part;
        struct stat info {};
        // A failed lstat counts as a plain name too, which lets paths be resolved before they are
        // created.
        if (::lstat(candidate.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            location.push_back(part);
            continue;
        }
        // The count covers the whole walk, so two links naming each other end it at the 41st step.
        if (++links_followed > max_links_followed) return std::nullopt;
        auto target = read_link(candidate);
        if (!target) return std::nullopt;
        // The link's own name was never added to `location`, so a relative target continues from
        // the folder holding the link; an absolute one starts again at "/".
        if (!target->empty() && target->front() == '/') {
            if (confine != nullptr) return std::nullopt;
            location.clear();
        }
        auto target_parts = link_target_parts(*target);
        // With "l/x" and l linking to "a/b", the pending parts become a, b, x.
        pending.insert(pending.begin(), target_parts.begin(), target_parts.end());
    }
    return current();
}

}  // namespace

std::optional<fs::path> resolve_like_file_system(const fs::path& start,
                                                 const std::vector<std::string>& parts) {
    return resolve(start, parts, nullptr);
}

std::optional<fs::path> real_location(const fs::path& folder) {
    std::error_code error;
    fs::path absolute = fs::absolute(folder, error);
    if (error) return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& part : absolute.relative_path()) parts.push_back(part.string());
    return resolve_like_file_system("/", parts);
}

bool is_within(const fs::path& root, const fs::path& place) {
    auto root_part = root.begin();
    auto place_part = place.begin();
    // Whole parts are compared, so "/srv/game2" is not within "/srv/game", as a plain text prefix
    // test would claim.
    for (; root_part != root.end(); ++root_part, ++place_part) {
        if (place_part == place.end() || *root_part != *place_part) return false;
    }
    return true;
}

bool stays_inside(const fs::path& root, const fs::path& start, const std::vector<std::string>& parts) {
    // Only the final place counts here: a walk that leaves `root` and comes back passes, unlike in
    // link_stays_inside.
    auto place = resolve_like_file_system(start, parts);
    return place && is_within(root, *place);
}

bool link_stays_inside(const fs::path& root, const fs::path& link_folder, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    if (!is_within(root, link_folder)) return false;
    const auto parts = link_target_parts(target);
    // Read as text from the folder holding the link, the target never climbs above the root.
    std::size_t depth = 0;
    // is_within has passed, so skipping as many parts as `root` has stays in range. With root "/g"
    // and folder "/g/a/b" the depth is 2: "../../c" is accepted and "../../../c" is not.
    for (auto folder = std::next(link_folder.begin(), std::distance(root.begin(), root.end()));
         folder != link_folder.end(); ++folder) {
        if (!folder->empty()) ++depth;
    }
    // Neither check replaces the other. If d links to ".", the target "d/../x" in the root passes
    // as text (1, 0, 1), but the walk below stops at its ".." because d led back to the root.
    if (!never_climbs_above_root(parts, depth)) return false;
    // Nor does the file system's walk, through the links it meets, ever pass above the root.
    return resolve(link_folder, parts, &root).has_value();
}

}  // namespace downloader
