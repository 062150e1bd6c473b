// Replace-by-rename and bounded reads of the launcher's small records.
#include "platform/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/unique_fd.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

std::string system_text(int code) {
    return std::generic_category().message(code);
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

runtime::Status replace_record_file(const fs::path& path, std::string_view text, mode_t mode) {
    return replace_record_file_in_pieces(
        path, [&](const auto& sink) { return sink(text); }, mode);
}

runtime::Status replace_record_file_in_pieces(const fs::path& path, const RecordPieces& produce,
                                              mode_t mode) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) return runtime::fail(error.message());
    UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return runtime::fail(system_text(errno));
    const std::string name = path.filename().string();
    const std::string sibling = name + ".new";
    {
        UniqueFd file(::openat(folder.get(), sibling.c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
        if (file.get() < 0) return runtime::fail(system_text(errno));
        int write_error = 0;
        const bool complete = produce([&](std::string_view piece) {
            if (write_all(file.get(), piece)) return true;
            write_error = errno;
            return false;
        });
        if (!complete || ::fsync(file.get()) != 0) {
            const int code = complete ? errno : write_error;
            ::unlinkat(folder.get(), sibling.c_str(), 0);
            return runtime::fail(code != 0 ? system_text(code) : std::string(kRecordTextIncomplete));
        }
    }
    if (::renameat(folder.get(), sibling.c_str(), folder.get(), name.c_str()) != 0) {
        const int code = errno;
        ::unlinkat(folder.get(), sibling.c_str(), 0);
        return runtime::fail(system_text(code));
    }
    // The rename itself lasts only once the folder is on disk.
    ::fsync(folder.get());
    return {};
}

runtime::Result<std::optional<std::string>> read_record_file(const fs::path& path, std::uint64_t max_bytes) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return runtime::fail(system_text(errno));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return runtime::fail(system_text(errno));
    if (!S_ISREG(info.st_mode)) return runtime::fail("not a regular file");
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes)
        return runtime::fail("larger than " + std::to_string(max_bytes) + " bytes");
    std::string text;
    char buffer[4096];
    while (true) {
        ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return runtime::fail(system_text(errno));
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > max_bytes)
            return runtime::fail("larger than " + std::to_string(max_bytes) + " bytes");
    }
    return std::optional<std::string>(std::move(text));
}

runtime::Status remove_record_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return runtime::fail(system_text(errno));
    return {};
}

}  // namespace platform
