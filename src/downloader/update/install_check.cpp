// The up-to-date rule and the post-extraction check, shared by the download run and the staged apply.
#include "downloader/update/install_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "downloader/files/folder_handle.h"
#include "downloader/inventory/hash_file.h"

namespace downloader {
namespace {

// Judges an install folder against the manifest, either from an inventory of local files or by
// looking up each manifest file on disk. The two checks that report failures go through the
// manifest in path order, hand each entry and what was found for it to one shared comparison, and
// turn the collected texts into a single status. The on-disk check gets its folders from a walker
// that keeps the last one open, and reads a file only when the digests recorded during extraction
// do not serve. The up-to-date rule needs no texts, so it stops at the first mismatch.
constexpr std::size_t kListedFailures = 5;

// The manifest's entries in path order, so the five texts shown are the same from one run to the next.
std::vector<const FileMap::value_type*> in_path_order(const FileMap& files) {
    // Holds pointers into `files`, so the map must outlive the result and stay unchanged while it
    // is used.
    std::vector<const FileMap::value_type*> entries;
    entries.reserve(files.size());
    for (const auto& item : files) entries.push_back(&item);
    std::ranges::sort(entries, {}, [](const auto* item) { return std::string_view(item->first); });
    return entries;
}

// Adds the failure of one manifest entry, if any, given what was found at its path (nothing: missing).
void judge(const FileMap::value_type& item, const ManifestEntry* local, bool sha256_required,
           std::vector<std::string>& failures) {
    // At most one text per entry: the SHA-256 is compared only once the MD5 agrees, so the failure
    // count is also a count of files.
    if (local == nullptr) {
        failures.push_back(item.first + ": missing after extraction");
    } else if (local->hash != item.second.hash) {
        failures.push_back(item.first + ": expected " + item.second.hash + ", got " + local->hash);
    } else if (sha256_required && local->sha256 != item.second.sha256) {
        failures.push_back(item.first + ": expected SHA-256 " + item.second.sha256 + ", got " +
                           local->sha256);
    }
}

// Success only when the list is empty. With 7 failures the text says "(7 files)" and lists the
// first five, joined by "; ".
runtime::Status verdict(const std::vector<std::string>& failures) {
    if (failures.empty()) return {};
    std::string listed;
    for (std::size_t i = 0; i < failures.size() && i < kListedFailures; ++i) {
        if (i > 0) listed += "; ";
        listed += failures[i];
    }
    return runtime::fail(std::string(kVerificationFailedPrefix) + " (" + std::to_string(failures.size()) +
                         " files): " + listed);
}

// The folder of one path after another, opened part by part without following a link; paths in order share
// their folder's handle.
class FolderWalk {
  public:
    // If the root cannot be opened, `root_` stays empty, every lookup gives null, and each
    // manifest entry is then reported as missing.
    explicit FolderWalk(const std::filesystem::path& root) {
        const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) root_.emplace(FolderHandle::adopt(UniqueFd(fd)));
    }

    // The folder `folder` ("" for the root), or null when some part of it is missing or no real folder.
    const FolderHandle* open(std::string_view folder) {
        if (!root_) return nullptr;
        if (folder.empty()) return &*root_;
        // Serves the previous answer again, a failed one included. The returned pointer holds only
        // until a call for another folder replaces `current_`.
        if (current_ && current_name_ == folder) return current_->has_value() ? &**current_ : nullptr;
        current_name_ = folder;
        // The outer optional now says "looked up", the inner one "not opened": an early return
        // below leaves that as the remembered failure.
        current_.emplace();
        std::optional<UniqueFd> parent;
        std::size_t start = 0;
        while (true) {
            // For "a/b" the first round takes "a" and sets `start` to 2; the second finds no
            // slash, so `end` is 3, the size, and the loop ends after "b".
            const std::size_t end = std::min(folder.find('/', start), folder.size());
            const std::string part(folder.substr(start, end - start));
            const int at = parent ? parent->get() : root_->fd();
            const int fd = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // O_NOFOLLOW does not stop "." or "..", which are real folders, so they are refused by
            // name; ".." could otherwise lead out of the root.
            if (fd < 0 || part == "." || part == "..") {
                if (fd >= 0) ::close(fd);
                return nullptr;
            }
            parent.emplace(fd);
            if (end == folder.size()) break;
            start = end + 1;
        }
        current_->emplace(FolderHandle::adopt(std::move(*parent)));
        return &**current_;
    }

  private:
    std::optional<FolderHandle> root_;
    std::string current_name_;
    std::optional<std::optional<FolderHandle>> current_;
};

}  // namespace

runtime::Status check_unpacked(const FileMap& manifest_files, const std::filesystem::path& root,
                               const KnownDigests& written, bool sha256_required) {
    FolderWalk folders(root);
    std::vector<std::string> failures;
    // Path order also brings files of one folder together, which lets the walker reuse its open
    // handle.
    for (const auto* item : in_path_order(manifest_files)) {
        const std::string& path = item->first;
        const std::size_t slash = path.rfind('/');
        const std::string_view folder =
            slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
        const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
        const FolderHandle* parent = folders.open(folder);
        struct stat found {};
        std::optional<ManifestEntry> local;
        // AT_SYMLINK_NOFOLLOW describes a link itself, not its target, so a link in place of a
        // file fails S_ISREG and counts as missing.
        if (parent != nullptr && ::fstatat(parent->fd(), leaf.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(found.st_mode)) {
            // Recorded digests without a SHA-256 do not serve when one is required; the file is
            // then read.
            if (auto known = written.digests_of(found);
                known && (!sha256_required || !known->sha256.empty())) {
                local = ManifestEntry{static_cast<std::uint64_t>(found.st_size), std::move(known->md5),
                                      std::move(known->sha256)};
            } else if (auto read = digest_file_at(*parent, leaf, sha256_required)) {
                local = ManifestEntry{static_cast<std::uint64_t>(found.st_size), std::move(read->md5),
                                      std::move(read->sha256)};
            }
        }
        // `local` is also empty when the file is there but could not be read, so that too is
        // reported as "missing after extraction".
        judge(*item, local ? &*local : nullptr, sha256_required, failures);
    }
    return verdict(failures);
}

bool is_up_to_date(const FileMap& manifest_files, const FileMap& local_files, bool sha256_required) {
    return std::ranges::all_of(manifest_files, [&](const auto& item) {
        auto local = local_files.find(item.first);
        return local != local_files.end() && local->second.hash == item.second.hash &&
               (!sha256_required || local->second.sha256 == item.second.sha256);
    });
}

runtime::Status check_install(const FileMap& manifest_files, const FileMap& local_files,
                              bool sha256_required) {
    std::vector<std::string> failures;
    for (const auto* item : in_path_order(manifest_files)) {
        auto local = local_files.find(item->first);
        judge(*item, local == local_files.end() ? nullptr : &local->second, sha256_required, failures);
    }
    return verdict(failures);
}

}  // namespace downloader
