// The small record kept beside a partly downloaded archive, so that a later attempt or start can go on
// from the bytes already on disk.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "downloader/files/temp_folder.h"
#include "downloader/manifest/manifest.h"
#include "downloader/net/http_range.h"
#include "runtime/result.h"

namespace downloader {

inline constexpr std::string_view kResumeRecordSuffix = ".resume";
// A record is a few hundred bytes; anything larger is not one of ours.
inline constexpr std::size_t kMaxResumeRecordSize = 16 * 1024;

// Which archive the partial file belongs to (name, size and MD5 from the manifest) and the server's
// validator of the response it came from.
struct ResumeRecord {
    ArchiveEntry archive;
    ResourceValidator validator;
    bool operator==(const ResumeRecord&) const = default;
};

// The record's path for a download target: the target with ".resume" appended.
std::filesystem::path resume_record_path(const std::filesystem::path& download_target);
// The record's name for a download target's name in the same folder.
std::string resume_record_name(std::string_view download_name);

// {"name":…,"size":…,"hash":…,"etag":…,"last_modified":…}.
std::string resume_record_text(const ResumeRecord& record);

// Reads a record strictly (every key required, once). Fails with the reader's description.
runtime::Result<ResumeRecord> parse_resume_record(std::string_view text);

// Reads the record `name` in `folder`: a regular file (a link is not followed, a FIFO not waited on) of at
// most kMaxResumeRecordSize bytes. Fails with temp_error_text's or the reader's description.
runtime::Result<ResumeRecord> read_resume_record(const TempFolder& folder, std::string_view name);
// The same for the record at `path`, its folder opened as TempFolder::open(path.parent_path()).
runtime::Result<ResumeRecord> read_resume_record(const std::filesystem::path& path);

// Writes the record through a sibling file renamed over `name` in `folder`, so a crash leaves the old or the
// new record. Fails with temp_error_text's description.
runtime::Status write_resume_record(const TempFolder& folder, std::string_view name,
                                    const ResumeRecord& record);
// The same for the record at `path`.
runtime::Status write_resume_record(const std::filesystem::path& path, const ResumeRecord& record);

}  // namespace downloader
