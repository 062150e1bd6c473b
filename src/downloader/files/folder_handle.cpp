// Beneath-resolution on openat2 where the kernel has it, else by walking one component at a time.
#include "downloader/files/folder_handle.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <optional>
#include <system_error>
#include <vector>

namespace downloader {
namespace {

// Linux gives up on a path after this many links too.
constexpr int max_links_followed = 40;
// openat2 answers EAGAIN when a rename elsewhere raced the lookup; a few retries settle it.
constexpr int max_kernel_retries = 8;

// Shared by the whole process, not kept per FolderHandle: a change applies to every handle from
// its next lookup on.
std::atomic<BeneathResolution> resolution_in_force{BeneathResolution::automatic};
// Cleared once the kernel says it has no openat2.
std::atomic<bool> kernel_has_openat2{true};

// Empty parts vanish: "a//b/" gives "a" and "b", and an empty path gives no parts. Leading and
// trailing slashes leave no trace in the result, so a caller to whom they matter has to look at
// the text itself.
std::vector<std::string> split_parts(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (begin <= path.size()) {
        std::size_t end = path.find('/', begin);
        if (end == std::string_view::npos) end = path.size();
        if (end > begin) parts.emplace_back(path.substr(begin, end - begin));
        begin = end + 1;
    }
    return parts;
}

// readlinkat neither reports a cut-off target nor adds a terminator, so a result that fills the
// buffer exactly counts as possibly cut and is read again into twice the room: 256, 512 and so on
// up to 65536 bytes, where a target that still fills it gives ENAMETOOLONG.
std::expected<std::string, int> read_link_at(int folder, const std::string& name) {
    std::string target(256, '\0');
    while (true) {
        ssize_t length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
        if (length < 0) return std::unexpected(errno);
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return target;
        }
        if (target.size() >= (1u << 16)) return std::unexpected(ENAMETOOLONG);
        target.resize(target.size() * 2);
    }
}

FolderResult open_with_kernel(int folder, std::string_view relative, int flags, mode_t mode) {
    // openat2 answers ENOENT to an empty path, while callers here use "" for the folder itself.
    std::string path = relative.empty() ? std::string(".") : std::string(relative);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
        long fd = ::syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how);
        if (fd >= 0) return UniqueFd(static_cast<int>(fd));
        // The first call plus eight retries, so a ninth EAGAIN goes back to the caller as the
        // error.
        if (errno == EAGAIN && attempt < max_kernel_retries) continue;
        return std::unexpected(errno);
    }
}

// The fallback: each component opened with O_NOFOLLOW; a link is read and its target put in front of the
// rest,
// ".." steps back to the folder before (never above the start); absolute targets are refused.
FolderResult open_by_walking(int root, std::string_view relative, int flags, mode_t mode) {
    // Keeping every folder open lets ".." return to the folder really passed through, even if it
    // was renamed meanwhile. In "a/b/../c" the trail grows to a, b, then drops b, and c is opened
    // in a.
    std::vector<UniqueFd> trail;  // folders below `root` on the way to the current one
    auto current = [&] { return trail.empty() ? root : trail.back().get(); };
    std::deque<std::string> pending;
    for (auto& part : split_parts(relative)) pending.push_back(std::move(part));
    // Splitting loses the trailing slash, so the demand for a folder is noted here and added as
    // O_DIRECTORY when the last component is opened.
    const bool wants_folder = !relative.empty() && relative.back() == '/';
    int links_followed = 0;

    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            // Refused at once, even if later parts would lead back inside.
            if (trail.empty()) return std::unexpected(EXDEV);
            trail.pop_back();
            continue;
        }
        // Judged after the pop and again on each round: a link's target may add parts, so the
        // component that was last need not stay so.
        const bool last = pending.empty();
        int fd = last ? ::openat(current(), part.c_str(),
                                 flags | O_NOFOLLOW | O_CLOEXEC | (wants_folder ? O_DIRECTORY : 0), mode)
                      : ::openat(current(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            if (last) return UniqueFd(fd);
            trail.emplace_back(fd);
            continue;
        }
        const int code = errno;
        // With O_NOFOLLOW a link shows up as ELOOP, or as ENOTDIR where a folder was asked for.
        // Other errors cannot mean a link and are final.
        if (code != ELOOP && code != ENOTDIR && code != EEXIST) return std::unexpected(code);
        // A caller that forbids following the last link, or insists on creating the file itself,
        // must get the error and not the link's target.
        if (last && ((flags & O_NOFOLLOW) != 0 || (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))) {
            return std::unexpected(code);
        }
        struct stat info {};
        // ENOTDIR also comes from a plain file in the middle of a path; only a real link goes on,
        // and otherwise the error of the open stands.
        if (::fstatat(current(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(info.st_mode)) {
            return std::unexpected(code);
        }
        // Counted over the whole path, so a link that points to itself ends here on its 41st
        // reading.
        if (++links_followed > max_links_followed) return std::unexpected(ELOOP);
        auto target = read_link_at(current(), part);
        if (!target) return std::unexpected(target.error());
        if (target->empty()) return std::unexpected(ENOENT);
        // Checked before the split, which would drop the slash and turn "/etc" into a path below
        // the current folder.
        if (target->front() == '/') return std::unexpected(EXDEV);
        auto target_parts = split_parts(*target);
        // The link itself never joined the trail, so its target resolves from the folder that
        // holds it. For "x/link/y" with link -> "../z", the pending parts become "..", "z", "y"
        // while x is current, which leads to "z/y".
        pending.insert(pending.begin(), target_parts.begin(), target_parts.end());
        // "link/" and a link at the end of a path that must be a folder keep that demand.
        if (last && target->back() == '/' && pending.empty()) pending.emplace_back(".");
    }
    // Reached when the path was empty or ended in "." or "..": the result is the current folder
    // itself. The creating flags are taken off because the folder already exists and O_CREAT would
    // make the open fail.
    int fd = ::openat(current(), ".", (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
}

// Only ENOSYS leads to the walk. Any other error, EXDEV included, is the kernel's verdict on the
// path and is returned as it stands. After one ENOSYS later lookups skip the system call.
FolderResult resolve_beneath(int folder, std::string_view relative, int flags, mode_t mode) {
    if (resolution_in_force.load() == BeneathResolution::automatic && kernel_has_openat2.load()) {
        auto opened = open_with_kernel(folder, relative, flags, mode);
        if (opened || opened.error() != ENOSYS) return opened;
        kernel_has_openat2.store(false);
    }
    return open_by_walking(folder, relative, flags, mode);
}

}  // namespace

// EXDEV needs its own text because the system's description speaks of a cross-device link, which
// would mislead here.
std::string folder_error_text(int code) {
    if (code == EXDEV) return "path leads outside the folder";
    return std::generic_category().message(code);
}

void set_beneath_resolution(BeneathResolution resolution) {
    resolution_in_force.store(resolution);
}

std::expected<FolderHandle, int> FolderHandle::open(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return FolderHandle(UniqueFd(fd));
}

FolderResult FolderHandle::open_beneath(std::string_view relative, int flags, mode_t mode) const {
    return resolve_beneath(fd(), relative, flags, mode);
}

std::expected<FolderHandle, int> FolderHandle::open_folder(std::string_view relative) const {
    auto opened = resolve_beneath(fd(), relative, O_RDONLY | O_DIRECTORY, 0);
    if (!opened) return std::unexpected(opened.error());
    return FolderHandle(std::move(*opened));
}

// Each round resolves the whole prefix again from this folder, so links on the way get the same
// beneath check as in any other lookup; only the missing last part is then created, directly in
// the folder reached before it.
std::expected<FolderHandle, int> FolderHandle::make_folders(std::string_view relative) const {
    auto parts = split_parts(relative);
    std::string prefix;
    int parent = fd();
    std::optional<FolderHandle> reached;
    for (const auto& part : parts) {
        if (!prefix.empty()) prefix.push_back('/');
        prefix += part;
        auto opened = open_folder(prefix);
        if (!opened && opened.error() == ENOENT && part != "." && part != "..") {
            // EEXIST is no failure: another process may have made the folder since the lookup. The
            // second open decides whether what is there now is a usable folder.
            if (::mkdirat(parent, part.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
            opened = open_folder(prefix);
        }
        if (!opened) return std::unexpected(opened.error());
        reached.emplace(std::move(*opened));
        // Borrowed from `reached`, whose previous folder was just replaced, so it has to be
        // refreshed in every round.
        parent = reached->fd();
    }
    // No parts at all: the caller gets a descriptor of its own for this same folder.
    if (!reached) return open_folder("");
    return std::move(*reached);
}

FolderResult open_regular_file(const FolderHandle& folder, std::string_view relative) {
    return regular_file_only(folder.open_beneath(relative, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
}

// The check runs on the open descriptor and not on the path, so the file examined is the very file
// later read, whatever is renamed in between.
FolderResult regular_file_only(FolderResult opened) {
    if (!opened) return opened;
    struct stat info {};
    if (::fstat(opened->get(), &info) != 0) return std::unexpected(errno);
    if (!S_ISREG(info.st_mode)) return std::unexpected(EINVAL);
    int flags = ::fcntl(opened->get(), F_GETFL);
    if (flags >= 0) ::fcntl(opened->get(), F_SETFL, flags & ~O_NONBLOCK);
    return opened;
}

}  // namespace downloader
