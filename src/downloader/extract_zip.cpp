// Entry-by-entry unpacking of a ZIP archive with the safe-name and containment rules applied.
#include "downloader/extract_zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "downloader/output_file.h"
#include "downloader/safe_path.h"
#include "downloader/zip_entry_reader.h"

namespace downloader {
namespace fs = std::filesystem;
namespace {

// Unpacks an archive one entry at a time, on a separate thread when started through
// extract_archive. extract_zip opens the file, hands the descriptor to libzip and lets Extraction
// walk the entries in index order. Each entry is classified as folder, link or file and its place
// is checked against the destination's real location before anything is written for it. Entries
// share the archive handle, that location and one copy buffer. A refused entry counts as success
// and is passed over, while an error stops the walk and gets the prefix of the step that failed.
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

// 64 KiB instead of 8 KiB: fewer read and write calls per entry, measurably faster on large archives.
constexpr std::size_t copy_buffer_size = 1u << 16;
// Longer than any target a file system accepts; a longer "link" is a damaged entry, not worth reading whole.
constexpr std::size_t max_link_target = 1u << 16;

constexpr std::uint8_t host_ms_dos = 0;
constexpr std::uint8_t host_unix = 3;
// The type sits in the top bits of a Unix mode: 0120777 & 0170000 is 0120000, a link, while
// 0100644 gives 0100000, a regular file.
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
    // zip_discard closes the archive without writing anything back, which suits one that is only
    // read.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

// The Unix mode recorded for an entry, if any: Unix hosts keep it in the upper 16 bits, MS-DOS hosts get one
// derived from the folder (0x10) and read-only (0x01) attribute bits.
std::optional<std::uint32_t> entry_mode(std::uint8_t host, std::uint32_t attributes) {
    // Without attributes there is no mode to apply, and the file keeps the one it was created
    // with.
    if (attributes == 0) return std::nullopt;
    // For example 0x81A40000 >> 16 is 0x81A4, which is octal 0100644.
    if (host == host_unix) return attributes >> 16;
    if (host == host_ms_dos) {
        std::uint32_t mode = (attributes & 0x10u) != 0 ? 040775u : 0100664u;
        // Takes away the write bits, so a read-only file goes from 0664 to 0444. The type bits go
        // as well, which does no harm: callers look only for the link type and the permission
        // bits.
        if ((attributes & 0x01u) != 0) mode &= 0555u;
        return mode;
    }
    return std::nullopt;
}

// Decodes each sequence and checks its value, since well-formed bit patterns alone are not enough.
// An empty text is valid.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1Fu;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0Fu;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07u;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused here, before the loop reads its
        // continuation bytes.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3Fu);
        }
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // Indexed by sequence length, so the first two places are unused. The lower bound refuses
        // overlong forms: C0 AF decodes to 0x2F, below the 0x80 that two bytes must reach. ED A0
        // 80 gives 0xD800, a surrogate, and F4 90 80 80 gives 0x110000, past the last code point.
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// Creates `folder` and every missing folder above it (mode 0777 less the file-creation mask).
runtime::Status make_folders(const fs::path& folder) {
    fs::path prefix;
    for (const auto& part : folder) {
        // A trailing slash yields an empty last part, which names no further folder.
        if (part.empty()) continue;
        prefix /= part;
        struct stat info {};
        // stat follows links, so a link to a folder counts as an existing folder.
        if (::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
        if (::mkdir(prefix.c_str(), 0777) == 0) continue;
        // Saved at once, because the stat below may overwrite errno.
        int code = errno;
        // The folder may have appeared between the two calls, which is fine. A plain file of that
        // name also gives EEXIST, but fails the folder test and is reported.
        if (code == EEXIST && ::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
        return runtime::fail(system_error_text(code, prefix));
    }
    return {};
}

runtime::Result<std::string> read_link_target(ZipEntryReader& reader) {
    std::string target;
    std::uint8_t chunk[4096];
    while (true) {
        auto got = reader.read(chunk);
        if (!got) return runtime::fail(got.error());
        if (*got == 0) break;
        // Tested before appending, so the string never grows past the limit; a target of exactly
        // 65536 bytes still passes.
        if (target.size() + *got > max_link_target) return runtime::fail("link target is too long");
        target.append(reinterpret_cast<const char*>(chunk), *got);
    }
    if (!is_valid_utf8(target)) return runtime::fail("link target is not valid UTF-8");
    return target;
}

class Extraction {
  public:
    Extraction(zip_t* archive, fs::path destination)
        : archive_(archive), destination_(std::move(destination)), buffer_(copy_buffer_size) {}

    // Stops at the first entry that returns an error and leaves what earlier entries wrote in
    // place.
    runtime::Status run() {
        zip_int64_t count = zip_get_num_entries(archive_, 0);
        for (zip_int64_t index = 0; index < count; ++index) {
            if (auto done = extract_entry(static_cast<zip_uint64_t>(index)); !done) return done;
        }
        return {};
    }

  private:
    runtime::Status extract_entry(zip_uint64_t index) {
        // The entry is opened before its name is examined, so one that cannot be opened ends the
        // extraction even if its name would have had it skipped.
        auto reader = ZipEntryReader::open(archive_, index);
        if (!reader) return fail_with(entry_error, reader.error());
        // With ZIP_FL_ENC_STRICT libzip follows the ZIP rules for names, CP-437 unless marked as
        // UTF-8, and returns UTF-8.
        const char* stored_name = zip_get_name(archive_, index, ZIP_FL_ENC_STRICT);
        if (stored_name == nullptr) return fail_with(entry_error, zip_strerror(archive_));
        std::string name = stored_name;
        if (!is_safe_name(name)) return {};

        zip_uint8_t host = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive_, index, 0, &host, &attributes) != 0) {
            return fail_with(entry_error, zip_strerror(archive_));
        }
        const auto mode = entry_mode(host, attributes);
        // A trailing separator alone decides what a folder is, and it wins over the recorded mode:
        // "bin/" with a link mode is still made as a folder.
        const bool is_folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
        const bool is_link = !is_folder && mode && (*mode & file_type_mask) == symlink_type;

        // "\" separates folders too; the file system here only knows "/".
        std::string relative = name;
        for (auto& c : relative) {
            if (c == '\\') c = '/';
        }
        const fs::path output = destination_ / relative;

        const auto* root = destination_real();
        // Without a real location no entry can be checked, so each one is passed over and the run
        // still succeeds.
        if (root == nullptr) return {};
        auto parts = name_parts(name);
        std::optional<fs::path> link_folder;
        // For a link only the containing folder is resolved, because the last part is the name to
        // be replaced and must not be followed: "a/b/link" resolves "a/b". Other entries are
        // checked with their full path. The resolved folder is kept as the starting point for the
        // link's target.
        if (is_link) {
            auto folder_parts = parts;
            if (!folder_parts.empty()) folder_parts.pop_back();
            link_folder = resolve_like_file_system(*root, folder_parts);
            if (!link_folder || !is_within(*root, *link_folder)) return {};
        } else if (!stays_inside(*root, *root, parts)) {
            return {};
        }

        if (is_folder) {
            if (auto made = make_folders(output); !made) return fail_with(create_dir_failed, made.error());
            return {};
        }
        // Archives need not list folders ahead of their contents, so the parents are made here as
        // needed.
        if (output.has_parent_path()) {
            if (auto made = make_folders(output.parent_path()); !made) {
                return fail_with(create_parent_failed, made.error());
            }
        }
        if (is_link) return create_link(*reader, output, *root, *link_folder);
        return write_file(*reader, output, mode);
    }

    runtime::Status create_link(ZipEntryReader& reader, const fs::path& output, const fs::path& root,
                                const fs::path& link_folder) {
        auto target = read_link_target(reader);
        if (!target) return fail_with(read_link_failed, target.error());
        if (!target->empty() && target->front() == '/') return {};
        // A relative target counts from the link's own folder, so "../c" in "a/b/link" starts at
        // "a/b" and not at the root. All checks come before the old name is unlinked, so a refused
        // link leaves it untouched.
        if (!stays_inside(root, link_folder, link_target_parts(*target))) return {};
        ::unlink(output.c_str());
        // symlink does not replace an existing name, hence the unlink before it. That call's
        // result is not looked at: a missing name is normal, and a folder in the way makes symlink
        // fail here.
        if (::symlink(target->c_str(), output.c_str()) != 0) {
            return fail_with(create_link_failed, system_error_text(errno, output));
        }
        return {};
    }

    // The file is closed whether or not the copy worked, and a copy error takes precedence over a
    // closing error because it came first.
    runtime::Status write_file(ZipEntryReader& reader, const fs::path& output,
                               std::optional<std::uint32_t> mode) {
        auto file = OutputFile::create(output);
        if (!file) return fail_with(create_file_failed, with_path(file.error(), output));
        auto copied = copy_content(reader, *file, output);
        // The mode is applied only after a full copy and while the file is still open. The mask
        // drops the type bits: 0100755 becomes 0755.
        if (copied && mode) file->set_mode(*mode & 07777u);
        auto closed = file->close();
        if (!copied) return fail_with(extract_failed, copied.error());
        if (!closed) return fail_with(extract_failed, with_path(closed.error(), output));
        return {};
    }

    runtime::Status copy_content(ZipEntryReader& reader, OutputFile& file, const fs::path& output) {
        while (true) {
            auto got = reader.read(buffer_);
            if (!got) return runtime::fail(got.error());
            // A read of zero bytes marks the end of the entry; an empty entry ends here at once
            // and leaves an empty file.
            if (*got == 0) return {};
            auto written = file.write(std::string_view(reinterpret_cast<const char*>(buffer_.data()), *got));
            if (!written) return runtime::fail(with_path(written.error(), output));
        }
    }

    // The destination's real location, worked out once; null when it cannot be (nothing can be placed then).
    const fs::path* destination_real() {
        if (!destination_real_) destination_real_ = real_location(destination_);
        return destination_real_->has_value() ? &**destination_real_ : nullptr;
    }

    // Borrowed: extract_zip owns the handle and keeps it open until run() has returned.
    zip_t* archive_;
    fs::path destination_;
    // The outer optional is empty until the location has been looked up, the inner one when the
    // lookup failed. Keeping the two apart means a failed lookup is not repeated for every entry.
    std::optional<std::optional<fs::path>> destination_real_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace

runtime::Status extract_zip(const fs::path& archive, const fs::path& destination) {
    // Opening the file separately from parsing it lets a missing or unreadable file be told apart
    // from one that is no ZIP archive. O_CLOEXEC keeps the descriptor out of programs started
    // meanwhile.
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_with(open_failed, system_error_text(errno, archive));
    int error_code = 0;
    // On success libzip takes over the descriptor; on failure it remains ours and is closed below.
    zip_t* opened = zip_fdopen(fd, ZIP_RDONLY, &error_code);
    if (opened == nullptr) {
        ::close(fd);
        zip_error_t error;
        zip_error_init_with_code(&error, error_code);
        std::string description = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail_with(invalid_archive, description);
    }
    std::unique_ptr<zip_t, ArchiveCloser> owner(opened);
    return Extraction(opened, destination).run();
}

runtime::Status run_extraction_task(std::function<runtime::Status()> job) {
    try {
        // get() waits for the thread and rethrows what the job threw. A thread that cannot be
        // started makes std::async itself throw, so both cases reach the handlers below.
        return std::async(std::launch::async, std::move(job)).get();
    } catch (const std::exception& error) {
        return fail_with(task_failed, error.what());
    } catch (...) {
        return fail_with(task_failed, "unknown failure");
    }
}

runtime::Status extract_archive(const fs::path& archive, const fs::path& destination) {
    return run_extraction_task([archive, destination] { return extract_zip(archive, destination); });
}

}  // namespace downloader
