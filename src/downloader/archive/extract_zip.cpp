// Entry-by-entry unpacking of a ZIP archive with the safe-name and containment rules applied.
#include "downloader/archive/extract_zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <expected>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "downloader/archive/escaping_links.h"
#include "downloader/archive/safe_path.h"
#include "downloader/archive/zip_directory.h"
#include "downloader/archive/zip_entry_reader.h"
#include "downloader/archive/zip_layout.h"
#include "downloader/archive/zip_name.h"
#include "downloader/files/folder_handle.h"
#include "downloader/files/replacement_file.h"
#include "downloader/files/temp_folder.h"
#include "downloader/inventory/file_digest_queue.h"
#include "downloader/inventory/md5.h"
#include "downloader/inventory/relative_path.h"
#include "text/utf8.h"

namespace downloader {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view open_failed = "Failed to open zip: ";
constexpr std::string_view invalid_archive = "Invalid zip archive: ";
constexpr std::string_view entry_error = "Zip entry error: ";
constexpr std::string_view create_dir_failed = "Failed to create dir: ";
constexpr std::string_view create_parent_failed = "Failed to create parent dir: ";
constexpr std::string_view read_link_failed = "Failed to read symlink target: ";
constexpr std::string_view create_link_failed = "Failed to create symlink: ";
constexpr std::string_view create_file_failed = "Failed to create file: ";
constexpr std::string_view extract_failed = "Failed to extract file: ";
constexpr std::string_view task_failed = "Extraction task failed: ";
constexpr std::string_view entry_too_large = "Archive entry too large: ";
constexpr std::string_view unlisted_too_large =
    "Archive holds more unlisted data than the manifest's total of ";

// 256 KiB instead of 8 KiB: fewer read and write calls per entry, measurably faster on large archives. The
// same as the pieces a digest takes, so that both ways decode alike.
constexpr std::size_t copy_buffer_size = FileDigestQueue::kPieceSize;
// Longer than any target a file system accepts; a longer "link" is a damaged entry, not worth reading whole.
constexpr std::size_t max_link_target = 1u << 16;

constexpr std::uint8_t host_ms_dos = 0;
constexpr std::uint8_t host_unix = 3;
constexpr std::uint32_t file_type_mask = 0170000;
constexpr std::uint32_t symlink_type = 0120000;

std::unexpected<std::string> fail_with(std::string_view prefix, std::string description) {
    return runtime::fail(std::string(prefix) + description);
}

std::string with_path(const std::string& description, const fs::path& path) {
    return description + " (" + path.string() + ")";
}

std::string system_error_text(int code, const fs::path& path) {
    return with_path(std::generic_category().message(code), path);
}

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

runtime::Result<std::string> read_link_target(ZipEntryReader& reader) {
    std::string target;
    std::uint8_t chunk[4096];
    while (true) {
        auto got = reader.read(chunk);
        if (!got) return runtime::fail(got.error());
        if (*got == 0) break;
        if (target.size() + *got > max_link_target) return runtime::fail("link target is too long");
        target.append(reinterpret_cast<const char*>(chunk), *got);
    }
    if (!text::is_valid_utf8(target)) return runtime::fail("link target is not valid UTF-8");
    return target;
}

// The entry's last name part and the folder above it, "/" between parts.
std::pair<std::string, std::string> split_leaf(const std::vector<std::string>& parts) {
    std::string folder;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (!folder.empty()) folder.push_back('/');
        folder += parts[i];
    }
    return {std::move(folder), parts.empty() ? std::string() : parts.back()};
}

// The process's file creation mask as the kernel reports it; umask(2) cannot be read without setting it,
// which would race with other threads creating files.
std::optional<unsigned> current_creation_mask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("Umask:")) continue;
        unsigned mask = 0;
        const char* digits = line.c_str() + line.find_first_not_of(" \t", 6);
        auto [end, error] = std::from_chars(digits, line.c_str() + line.size(), mask, 8);
        if (error != std::errc() || mask > 0777) return std::nullopt;
        return mask;
    }
    return std::nullopt;
}

bool leads_out(int code) {
    return code == EXDEV || code == ELOOP;
}

// Where an extraction takes the entries from, in directory order: their names as the directory records them,
// their attributes, and a reader of each one's content.
class EntrySource {
  public:
    virtual ~EntrySource() = default;
    virtual std::size_t count() const = 0;
    // The name decoded to UTF-8, and the name bytes exactly as stored.
    virtual const std::string& name(std::size_t index) const = 0;
    virtual const std::string& raw_name(std::size_t index) const = 0;
    // The recorded host system and external attributes.
    virtual runtime::Result<std::pair<std::uint8_t, std::uint32_t>> attributes(std::size_t index) = 0;
    virtual runtime::Result<ZipEntryReader> open(std::size_t index) = 0;
};

// A whole archive on disk, its directory read by libzip and checked against the layout read beside it.
class LibzipEntries final : public EntrySource {
  public:
    LibzipEntries(zip_t* archive, int fd, std::vector<ZipLayoutEntry> layout)
        : archive_(archive), fd_(fd), layout_(std::move(layout)) {}

    std::size_t count() const override { return layout_.size(); }
    const std::string& name(std::size_t index) const override { return layout_[index].name; }
    const std::string& raw_name(std::size_t index) const override { return layout_[index].raw_name; }

    runtime::Result<std::pair<std::uint8_t, std::uint32_t>> attributes(std::size_t index) override {
        zip_uint8_t host = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive_, index, 0, &host, &attributes) != 0) {
            return runtime::fail(zip_strerror(archive_));
        }
        return std::pair<std::uint8_t, std::uint32_t>{host, attributes};
    }

    runtime::Result<ZipEntryReader> open(std::size_t index) override {
        const ZipLayoutEntry& place = layout_[index];
        return ZipEntryReader::open_at(archive_, index, fd_, place.data_end - place.compressed_size,
                                       place.compressed_size);
    }

  private:
    zip_t* archive_;
    int fd_;  // the file libzip reads, borrowed
    std::vector<ZipLayoutEntry> layout_;
};

// An archive still arriving: the directory came ahead of the rest, and each entry is read once the bytes up
// to the next entry (its span) are in the file.
class ArrivingEntries final : public EntrySource {
  public:
    ArrivingEntries(const ZipDirectory& directory, std::vector<ZipEntrySpan> spans, const ArchiveBytes& bytes)
        : entries_(directory.entries), spans_(std::move(spans)), bytes_(bytes) {}

    std::size_t count() const override { return entries_.size(); }
    const std::string& name(std::size_t index) const override { return entries_[index].name; }
    const std::string& raw_name(std::size_t index) const override { return entries_[index].stored_name(); }

    runtime::Result<std::pair<std::uint8_t, std::uint32_t>> attributes(std::size_t index) override {
        return std::pair<std::uint8_t, std::uint32_t>{entries_[index].host,
                                                      entries_[index].external_attributes};
    }

    runtime::Result<ZipEntryReader> open(std::size_t index) override {
        const ZipDirectoryEntry& entry = entries_[index];
        const ZipEntrySpan& span = spans_[index];
        auto fd = bytes_(span.offset + span.length);
        if (!fd) return runtime::fail(fd.error());
        std::string header(kZipLocalHeaderSize, '\0');
        if (auto read = read_archive_at(*fd, span.offset, header); !read) return runtime::fail(read.error());
        auto header_length = local_header_length(header);
        if (!header_length) return runtime::fail(header_length.error());
        // The data must end within the span: what lies beyond belongs to the next entry.
        if (*header_length > span.length || entry.compressed_size > span.length - *header_length) {
            return runtime::fail("entry data runs into the next entry");
        }
        ZipEntryFormat format{entry.method, entry.flags, entry.crc, entry.compressed_size, entry.size};
        return ZipEntryReader::open_in_file(format, *fd, span.offset + *header_length);
    }

  private:
    const std::vector<ZipDirectoryEntry>& entries_;
    std::vector<ZipEntrySpan> spans_;
    const ArchiveBytes& bytes_;
};

class Extraction {
  public:
    // Placed files are digested by `shared` when given, else by a queue of the extraction's own that
    // records them in `written` (when given).
    Extraction(EntrySource& entries, fs::path destination, const ExtractionLimits& limits,
               KnownDigests* written, FileDigestQueue* shared = nullptr)
        : entries_(entries),
          destination_(std::move(destination)),
          limits_(limits),
          written_(written),
          shared_digests_(shared),
          unlisted_left_(limits.unlisted_budget),
          creation_mask_(current_creation_mask()),
          buffer_(copy_buffer_size) {}

    runtime::Status run() {
        for (std::size_t index = 0; index < entries_.count(); ++index) {
            if (auto done = extract_entry(index); !done) return done;
        }
        return {};
    }

  private:
    runtime::Status extract_entry(std::size_t index) {
        // A NUL byte would end the name early (or turn into a space when the name is converted from CP437):
        // such a name is unsafe whatever the character set, so the stored bytes are checked here.
        if (entries_.raw_name(index).find('\0') != std::string::npos) return {};
        if (folders_stale_) {
            folder_place_.reset();
            folder_handle_.reset();
            folders_stale_ = false;
        }
        auto reader = entries_.open(index);
        if (!reader) return fail_with(entry_error, reader.error());
        // The name as the one directory reader decodes it, the same for every way an archive is read.
        const std::string& name = entries_.name(index);
        if (!is_safe_name(name)) return {};

        auto recorded = entries_.attributes(index);
        if (!recorded) return fail_with(entry_error, recorded.error());
        const auto [host, attributes] = *recorded;
        const auto mode = entry_mode(host, attributes);
        const bool is_folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
        const bool is_link = !is_folder && mode && (*mode & file_type_mask) == symlink_type;

        const auto* root = destination_real();
        if (root == nullptr) return {};
        auto parts = name_parts(name);
        if (parts.empty()) return {};
        const auto [folder, leaf] = split_leaf(parts);
        // Entries of one folder follow each other: the folder is resolved (and opened, below) once for all of
        // them. Whatever could make it resolve elsewhere (a link created or replaced) forgets it again.
        const fs::path* folder_place = resolved_folder(*root, folder, parts);
        if (folder_place == nullptr || !is_within(*root, *folder_place)) return {};
        if (is_folder && !stays_inside(*root, *folder_place, {leaf})) return {};

        const std::string relative = folder.empty() ? leaf : folder + "/" + leaf;
        const bool is_file = !is_folder && !is_link;
        const std::string key = path_key(lexical_path(parts));
        if (is_file && limits_.listed_files_only && limits_.listed != nullptr &&
            !limits_.listed->contains(key))
            return {};
        auto handle = root_handle();
        if (!handle) return fail_with(create_dir_failed, handle.error());
        const FolderHandle& root_folder = **handle;
        if (is_folder) {
            auto made = root_folder.make_folders(relative);
            if (!made && leads_out(made.error())) return {};
            if (!made) {
                return fail_with(create_dir_failed,
                                 with_path(folder_error_text(made.error()), destination_ / relative));
            }
            return {};
        }
        if (leaf == "." || leaf == "..") return {};
        auto parent = opened_folder(root_folder, folder);
        if (!parent && leads_out(parent.error())) return {};
        if (!parent) {
            return fail_with(create_parent_failed,
                             with_path(folder_error_text(parent.error()), destination_ / folder));
        }
        const fs::path output = destination_ / relative;
        if (is_link) {
            forget_folders();
            return create_link(*reader, **parent, leaf, output, *root, *folder_place);
        }
        auto bound = size_bound(key);
        if (!bound) return runtime::fail(bound.error());
        // In a destination this extraction made, a name is taken only when an earlier entry wrote it: the
        // file is created under its own name, and only a name found taken is looked at.
        if (fresh_) {
            bool taken = false;
            auto written = write_file(*reader, **parent, leaf, output, mode, *bound, nullptr, &taken);
            if (!taken) return written;
        }
        // Only a link in the entry's place could lead its path elsewhere: it is followed as the file system
        // would follow it (the file then replaces the link, but an entry aimed outside is still skipped).
        struct stat existing {};
        const bool exists = ::fstatat((*parent)->fd(), leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
        if (exists && S_ISLNK(existing.st_mode) && !stays_inside(*root, *folder_place, {leaf})) return {};
        return write_file(*reader, **parent, leaf, output, mode, *bound, exists ? &existing : nullptr);
    }

    // Where the entry's folder lies, resolved like the file system does; null when it cannot be resolved.
    const fs::path* resolved_folder(const fs::path& root, const std::string& folder,
                                    const std::vector<std::string>& parts) {
        if (!folder_place_ || folder_place_->first != folder) {
            std::vector<std::string> folder_parts(parts.begin(), parts.end() - 1);
            folder_place_.emplace(folder, resolve_like_file_system(root, folder_parts));
        }
        return folder_place_->second ? &*folder_place_->second : nullptr;
    }

    // The entry's folder, created where missing and opened beneath the destination.
    std::expected<const FolderHandle*, int> opened_folder(const FolderHandle& root,
                                                          const std::string& folder) {
        if (!folder_handle_ || folder_handle_->first != folder) {
            folder_handle_.reset();
            auto made = root.make_folders(folder);
            if (!made) return std::unexpected(made.error());
            folder_handle_.emplace(folder, std::move(*made));
        }
        return &folder_handle_->second;
    }

    // The thread that digests the files written while the next entries are decoded, started for the first
    // of them; null when nothing is recorded.
    FileDigestQueue* digests() {
        if (shared_digests_ != nullptr) return shared_digests_;
        if (written_ == nullptr) return nullptr;
        if (!digests_) digests_.emplace(*written_, limits_.digest_sha256);
        return &*digests_;
    }

    // The folder resolved and opened last is not used for the next entry (it stays open for this one).
    void forget_folders() { folders_stale_ = true; }

    // The most bytes the entry may hold: the manifest's size for a listed path, else what is left of the
    // budget for unlisted files.
    struct SizeBound {
        std::uint64_t limit;
        bool listed;
    };
    runtime::Result<SizeBound> size_bound(const std::string& key) const {
        if (limits_.listed != nullptr) {
            auto found = limits_.listed->find(key);
            if (found != limits_.listed->end()) return SizeBound{found->second.size, true};
        }
        return SizeBound{unlisted_left_, false};
    }

    runtime::Status create_link(ZipEntryReader& reader, const FolderHandle& parent, const std::string& leaf,
                                const fs::path& output, const fs::path& root, const fs::path& link_folder) {
        auto target = read_link_target(reader);
        if (!target) return fail_with(read_link_failed, target.error());
        // symlink(2) would stop at a NUL and make a link other than the one checked.
        if (target->find('\0') != std::string::npos) return {};
        // Judged by where the link will live: the destination may be a folder renamed into place later.
        if (!link_stays_inside(root, link_folder, *target)) return {};
        if (auto* queue = digests()) {
            struct stat existing {};
            if (::fstatat(parent.fd(), leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
                queue->forget(existing);
        }
        if (auto made = replace_with_link(parent, leaf, *target); !made) {
            return fail_with(create_link_failed, with_path(made.error(), output));
        }
        return {};
    }

    runtime::Status write_file(ZipEntryReader& reader, const FolderHandle& parent, const std::string& leaf,
                               const fs::path& output, std::optional<std::uint32_t> mode, SizeBound bound,
                               const struct stat* existing, bool* taken = nullptr) {
        if (existing != nullptr) {
            // A folder in the way cannot be replaced by a file; better said before the entry is decoded.
            if (S_ISDIR(existing->st_mode)) {
                return fail_with(create_file_failed, system_error_text(EISDIR, output));
            }
            if (auto* queue = digests()) queue->forget(*existing);
            // A link replaced by a file: paths through it lead elsewhere from the next entry on.
            if (!S_ISREG(existing->st_mode)) forget_folders();
        }
        // The permission bits are given when the file is created unless the creation mask would take some
        // away.
        std::optional<unsigned> permissions;
        if (mode) permissions = game_file_mode(*mode);
        const bool set_on_create =
            permissions && creation_mask_ && (*permissions & ~*creation_mask_) == *permissions;
        const unsigned create_mode = set_on_create ? *permissions : 0666u;
        std::optional<ReplacementFile> file;
        if (taken != nullptr) {
            // Only a new name: with `taken` set, nothing was read or written.
            auto made = ReplacementFile::create_new(parent, leaf, create_mode);
            if (!made && made.error() == EEXIST) {
                *taken = true;
                return {};
            }
            if (!made) return fail_with(create_file_failed, system_error_text(made.error(), output));
            file.emplace(std::move(*made));
        } else {
            auto made = ReplacementFile::create(parent, leaf, create_mode);
            if (!made) return fail_with(create_file_failed, with_path(made.error(), output));
            file.emplace(std::move(*made));
        }
        std::uint64_t written = 0;
        FileDigestQueue* queue = digests();
        auto copied = copy_content(reader, *file, output, bound, written, queue);
        if (!copied) {
            if (queue != nullptr) queue->abandon_file();
            return copied;
        }
        if (!bound.listed) unlisted_left_ -= written;
        if (permissions && !set_on_create) file->set_mode(*permissions);
        // The status of exactly the file that the rename below puts in place, with the bytes digested above.
        std::optional<struct stat> placed;
        if (queue != nullptr) placed = file->status();
        if (auto committed = file->commit(); !committed) {
            if (queue != nullptr) queue->abandon_file();
            return fail_with(extract_failed, with_path(committed.error(), output));
        }
        if (queue != nullptr) {
            if (placed && static_cast<std::uint64_t>(placed->st_size) == written) {
                queue->finish_file(*placed);
            } else {
                queue->abandon_file();
            }
        }
        return {};
    }

    runtime::Status copy_content(ZipEntryReader& reader, ReplacementFile& file, const fs::path& output,
                                 SizeBound bound, std::uint64_t& written, FileDigestQueue* digest) {
        while (true) {
            // With a digest, the bytes are decoded straight into a buffer that is then handed to it.
            FileDigestQueue::Buffer lent;
            std::span<std::uint8_t> into(buffer_);
            // A listed file takes a buffer of the size left to it; once that is read, only the end (or a
            // byte too many, refused below) is expected, and the extraction's own buffer serves.
            const std::uint64_t left = bound.limit - written;
            if (digest != nullptr && (!bound.listed || left > 0)) {
                lent = digest->lend(bound.listed ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                                       left, FileDigestQueue::kPieceSize))
                                                 : FileDigestQueue::kPieceSize);
                into = {reinterpret_cast<std::uint8_t*>(lent.data.get()), lent.capacity};
            }
            auto got = reader.read(into);
            if (!got) return fail_with(extract_failed, got.error());
            if (*got == 0) return {};
            if (*got > bound.limit - written) {
                if (bound.listed) {
                    return runtime::fail(std::string(entry_too_large) + output.string() +
                                         " holds more than the " + std::to_string(bound.limit) +
                                         " bytes the manifest lists");
                }
                return runtime::fail(std::string(unlisted_too_large) +
                                     std::to_string(limits_.unlisted_budget) + " bytes (at " +
                                     output.string() + ")");
            }
            written += *got;
            auto done = file.write(std::string_view(reinterpret_cast<const char*>(into.data()), *got));
            if (!done) return fail_with(extract_failed, with_path(done.error(), output));
            if (lent.data) {
                lent.size = *got;
                digest->give(std::move(lent));
            }
        }
    }

    // The destination folder, created and opened when the first entry needs it.
    runtime::Result<const FolderHandle*> root_handle() {
        if (root_) return &*root_;
        std::error_code made;
        // Nothing but this extraction writes into a destination it creates.
        struct stat before {};
        fresh_ = ::lstat(destination_.c_str(), &before) != 0 && errno == ENOENT;
        fs::create_directories(destination_, made);
        auto opened = FolderHandle::open(destination_);
        if (!opened) return runtime::fail(system_error_text(opened.error(), destination_));
        root_.emplace(std::move(*opened));
        return &*root_;
    }

    // The destination's real location, worked out once; null when it cannot be (nothing can be placed then).
    const fs::path* destination_real() {
        if (!destination_real_) destination_real_ = real_location(destination_);
        return destination_real_->has_value() ? &**destination_real_ : nullptr;
    }

    EntrySource& entries_;
    std::optional<FolderHandle> root_;
    std::optional<std::pair<std::string, std::optional<fs::path>>> folder_place_;
    std::optional<std::pair<std::string, FolderHandle>> folder_handle_;
    bool folders_stale_ = false;
    bool fresh_ = false;  // the destination did not exist before this extraction
    fs::path destination_;
    const ExtractionLimits& limits_;
    KnownDigests* written_;
    FileDigestQueue* shared_digests_;
    std::uint64_t unlisted_left_;
    std::optional<unsigned> creation_mask_;
    std::optional<std::optional<fs::path>> destination_real_;
    std::vector<std::uint8_t> buffer_;
    // Last, so that it is destroyed first: every file handed over is recorded before the extraction ends.
    std::optional<FileDigestQueue> digests_;
};

}  // namespace

ExtractionLimits limits_for(const FileMap& files, bool sha256_required) {
    std::uint64_t total = 0;
    for (const auto& [name, entry] : files) total += std::min(entry.size, UINT64_MAX - total);
    return ExtractionLimits{&files, total, sha256_required, true};
}

std::optional<unsigned> unpacked_file_permissions(std::uint8_t host, std::uint32_t attributes) {
    if (auto mode = entry_mode(host, attributes)) return game_file_mode(*mode);
    auto mask = current_creation_mask();
    if (!mask) return std::nullopt;
    return 0666u & ~*mask;
}

std::optional<std::uint32_t> entry_mode(std::uint8_t host, std::uint32_t attributes) {
    if (attributes == 0) return std::nullopt;
    if (host == host_unix) return attributes >> 16;
    if (host == host_ms_dos) {
        std::uint32_t mode = (attributes & 0x10u) != 0 ? 040775u : 0100664u;
        if ((attributes & 0x01u) != 0) mode &= 0555u;
        return mode;
    }
    return std::nullopt;
}

unsigned game_file_mode(std::uint32_t mode) {
    return (mode & 0755u) | 0400u;
}

runtime::Status extract_zip(const fs::path& archive, const fs::path& destination,
                            const ExtractionLimits& limits, KnownDigests* written) {
    // Only a regular file, reached through its folder's handle: a FIFO or a link planted in its place is
    // refused, not waited on or followed.
    auto opened_file = open_file_in_temp_folder(archive);
    if (!opened_file) return fail_with(open_failed, with_path(temp_error_text(opened_file.error()), archive));
    UniqueFd file(opened_file->release());
    auto layout = read_zip_layout(file.get());
    if (!layout) return fail_with(invalid_archive, layout.error());
    // libzip takes a descriptor of its own (and closes it); entry data is read through `file`.
    int for_libzip = ::fcntl(file.get(), F_DUPFD_CLOEXEC, 0);
    if (for_libzip < 0) return fail_with(open_failed, system_error_text(errno, archive));
    int error_code = 0;
    zip_t* opened = zip_fdopen(for_libzip, ZIP_RDONLY, &error_code);
    if (opened == nullptr) {
        ::close(for_libzip);
        zip_error_t error;
        zip_error_init_with_code(&error, error_code);
        std::string description = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail_with(invalid_archive, description);
    }
    std::unique_ptr<zip_t, ArchiveCloser> owner(opened);
    zip_int64_t count = zip_get_num_entries(opened, 0);
    if (count < 0 || static_cast<std::uint64_t>(count) != layout->size()) {
        return fail_with(invalid_archive, "central directory does not match the entry count");
    }
    LibzipEntries entries(opened, file.get(), std::move(*layout));
    auto extracted = Extraction(entries, destination, limits, written).run();
    // Links are checked again once all of them exist: each one passed on its own, together they may not.
    remove_escaping_links(destination);
    return extracted;
}

runtime::Status extract_arriving_zip(const ZipDirectory& directory, const ArchiveBytes& bytes,
                                     const fs::path& destination, const ExtractionLimits& limits,
                                     FileDigestQueue* digests) {
    auto spans = entry_spans(directory.entries, directory.location.offset);
    if (!spans) return fail_with(invalid_archive, spans.error());
    ArrivingEntries entries(directory, std::move(*spans), bytes);
    auto extracted = Extraction(entries, destination, limits, nullptr, digests).run();
    remove_escaping_links(destination);
    return extracted;
}

runtime::Status run_extraction_task(std::function<runtime::Status()> job) {
    try {
        return std::async(std::launch::async, std::move(job)).get();
    } catch (const std::exception& error) {
        return fail_with(task_failed, error.what());
    } catch (...) {
        return fail_with(task_failed, "unknown failure");
    }
}

runtime::Status extract_archive(const fs::path& archive, const fs::path& destination,
                                const ExtractionLimits& limits, KnownDigests* written) {
    return run_extraction_task([archive, destination, &limits, written] {
        return extract_zip(archive, destination, limits, written);
    });
}

}  // namespace downloader
