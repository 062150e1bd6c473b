// Reading and writing the resume record: strict JSON, bounded reads, replace by rename.
#include "downloader/update/resume_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "downloader/files/output_file.h"
#include "downloader/manifest/strict_json.h"

namespace downloader {
namespace {

// Stores which archive a partial download belongs to, with the validator of its response, as a
// small JSON file, and loads it again. Writing fills a sibling file and renames it into place only
// once it is complete; reading limits the size before the strict parse. The overloads that take a
// path open its parent folder and hand over to the folder versions, so both follow the same rules.
// Failures are returned as text.
std::string os_error_text(int error) {
    return std::generic_category().message(error);
}

}  // namespace

std::filesystem::path resume_record_path(const std::filesystem::path& download_target) {
    std::filesystem::path path = download_target;
    // Appends to the file name itself without a separator: "dir/a.zip" becomes "dir/a.zip.resume".
    path += std::string(kResumeRecordSuffix);
    return path;
}

std::string resume_record_name(std::string_view download_name) {
    return std::string(download_name) + std::string(kResumeRecordSuffix);
}

std::string resume_record_text(const ResumeRecord& record) {
    nlohmann::ordered_json json;
    json["name"] = record.archive.name;
    json["size"] = record.archive.size;
    json["hash"] = record.archive.hash;
    // Left out when empty, which the parser accepts because it reads this key as optional.
    if (!record.archive.sha256.empty()) json["sha256"] = record.archive.sha256;
    // This key and the next are written even when empty, since parsing fails if either is absent.
    json["etag"] = record.validator.etag;
    json["last_modified"] = record.validator.last_modified;
    // Names and validators come from outside; invalid UTF-8 is written replaced rather than thrown about.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Keys are read one at a time and the first failure ends the parse with its description, so the
// caller gets a complete record or none.
runtime::Result<ResumeRecord> parse_resume_record(std::string_view text) {
    auto document = JsonDocument::parse(text);
    if (!document) return runtime::fail(document.error());
    auto root = StrictObject::open(*document, document->root(), "", "a resume record");
    if (!root) return runtime::fail(root.error());
    ResumeRecord record;
    auto name = root->read_string("name");
    if (!name) return runtime::fail(name.error());
    auto size = root->read_u64("size");
    if (!size) return runtime::fail(size.error());
    auto hash = root->read_string("hash");
    if (!hash) return runtime::fail(hash.error());
    auto etag = root->read_string("etag");
    if (!etag) return runtime::fail(etag.error());
    auto last_modified = root->read_string("last_modified");
    if (!last_modified) return runtime::fail(last_modified.error());
    // The values are matched to fields by position. Name, hash and SHA-256 are all text, so a
    // swapped pair could compile unnoticed.
    record.archive = ArchiveEntry{std::move(*name), *size, std::move(*hash), root->optional_string("sha256")};
    record.validator = ResourceValidator{std::move(*etag), std::move(*last_modified)};
    return record;
}

runtime::Result<ResumeRecord> read_resume_record(const TempFolder& folder, std::string_view name) {
    auto opened = folder.open_for_reading(name);
    if (!opened) return runtime::fail(temp_error_text(opened.error()));
    const int fd = opened->get();
    struct stat info {};
    if (::fstat(fd, &info) != 0) return runtime::fail(os_error_text(errno));
    const std::string too_large =
        "resume record is larger than " + std::to_string(kMaxResumeRecordSize) + " bytes";
    // Turns away an oversized file before any of it is read.
    if (static_cast<std::uint64_t>(info.st_size) > kMaxResumeRecordSize) return runtime::fail(too_large);
    std::string text;
    char buffer[4096];
    while (true) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before it delivered data, so it is simply tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return runtime::fail(os_error_text(errno));
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        // Checked again while reading, because the file can grow after fstat. At most one
        // 4096-byte buffer beyond the limit is ever held.
        if (text.size() > kMaxResumeRecordSize) return runtime::fail(too_large);
    }
    return parse_resume_record(text);
}

runtime::Result<ResumeRecord> read_resume_record(const std::filesystem::path& path) {
    auto folder = TempFolder::open(path.parent_path());
    if (!folder) return runtime::fail(temp_error_text(folder.error()));
    return read_resume_record(*folder, path.filename().string());
}

runtime::Status write_resume_record(const TempFolder& folder, std::string_view name,
                                    const ResumeRecord& record) {
    // The sibling is in the same folder, so the rename stays within one directory and the old
    // record remains in place until then.
    const std::string sibling = std::string(name) + ".new";
    auto created = folder.create(sibling);
    if (!created) return runtime::fail(temp_error_text(created.error()));
    OutputFile file(std::move(*created));
    auto written = file.write(resume_record_text(record));
    // Closed even after a failed write, and before the rename, because an error may surface only
    // on closing. If both fail, the write error is the one reported.
    auto closed = file.close();
    if (!written || !closed) {
        folder.remove(sibling);
        return runtime::fail(!written ? written.error() : closed.error());
    }
    // A nonzero result is the error code. The sibling is then removed so that no stray file stays
    // behind.
    if (int renamed = folder.rename(sibling, name); renamed != 0) {
        folder.remove(sibling);
        return runtime::fail(temp_error_text(renamed));
    }
    return {};
}

runtime::Status write_resume_record(const std::filesystem::path& path, const ResumeRecord& record) {
    auto folder = TempFolder::open(path.parent_path());
    if (!folder) return runtime::fail(temp_error_text(folder.error()));
    return write_resume_record(*folder, path.filename().string(), record);
}

}  // namespace downloader
