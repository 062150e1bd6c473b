// Reading and writing the resume record: strict JSON, bounded reads, replace by rename.
#include "downloader/resume_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "downloader/output_file.h"
#include "downloader/strict_json.h"

namespace downloader {
namespace {

// Stores what is needed to resume a download, the archive's name, size and hash and the server's
// validators, as one JSON object in a file beside the target. Reading checks the opened file's
// kind and size before collecting its text for the parser, and fails on the first field that
// cannot be read. Writing goes to a sibling file first, so a failed write leaves the earlier
// record as it was.
std::string os_error_text(int error) {
    return std::generic_category().message(error);
}

}  // namespace

std::filesystem::path resume_record_path(const std::filesystem::path& download_target) {
    std::filesystem::path path = download_target;
    // `+=` extends the file name itself, where `/=` would add a new component.
    path += std::string(kResumeRecordSuffix);
    return path;
}

std::string resume_record_text(const ResumeRecord& record) {
    nlohmann::ordered_json json;
    json["name"] = record.archive.name;
    json["size"] = record.archive.size;
    json["hash"] = record.archive.hash;
    json["etag"] = record.validator.etag;
    json["last_modified"] = record.validator.last_modified;
    // Names and validators come from outside; invalid UTF-8 is written replaced rather than thrown about.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Each field is required, even when its value is an empty string, and the field names must match
// those in resume_record_text. The values are moved into the record only after the last one has
// been read.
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
    record.archive = ArchiveEntry{std::move(*name), *size, std::move(*hash)};
    record.validator = ResourceValidator{std::move(*etag), std::move(*last_modified)};
    return record;
}

runtime::Result<ResumeRecord> read_resume_record(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
    // waiting for a writer if the path is a FIFO.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return runtime::fail(os_error_text(errno));
    struct stat info {};
    std::string text;
    std::string failure;
    // The descriptor is examined, not the path, so the checks hold for the very file that is read
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0) {
        failure = os_error_text(errno);
    } else if (!S_ISREG(info.st_mode)) {
        failure = "not a regular file";
    } else if (static_cast<std::uint64_t>(info.st_size) > kMaxResumeRecordSize) {
        failure = "resume record is larger than " + std::to_string(kMaxResumeRecordSize) + " bytes";
    } else {
        char buffer[4096];
        while (failure.empty()) {
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) failure = os_error_text(errno);
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
            // The limit is checked again while reading because the file may grow after fstat. The
            // text can pass it by at most one buffer before the loop ends.
            if (text.size() > kMaxResumeRecordSize) {
                failure = "resume record is larger than " + std::to_string(kMaxResumeRecordSize) + " bytes";
            }
        }
    }
    ::close(fd);
    if (!failure.empty()) return runtime::fail(failure);
    return parse_resume_record(text);
}

runtime::Status write_resume_record(const std::filesystem::path& path, const ResumeRecord& record) {
    std::filesystem::path sibling = path;
    // The sibling shares the record's directory, so the rename stays within one file system and
    // replaces the old record in a single step.
    sibling += ".new";
    auto file = OutputFile::create(sibling);
    if (!file) return runtime::fail(file.error());
    auto written = file->write(resume_record_text(record));
    // Closed even after a failed write, and before the rename, because some write errors are only
    // reported by close. If both fail, the write's error is the one returned.
    auto closed = file->close();
    if (!written || !closed) {
        std::error_code ignored;
        std::filesystem::remove(sibling, ignored);
        return runtime::fail(!written ? written.error() : closed.error());
    }
    if (::rename(sibling.c_str(), path.c_str()) != 0) {
        // Saved first, since removing the sibling may change errno.
        int error = errno;
        std::error_code ignored;
        std::filesystem::remove(sibling, ignored);
        return runtime::fail(os_error_text(error));
    }
    return {};
}

}  // namespace downloader
