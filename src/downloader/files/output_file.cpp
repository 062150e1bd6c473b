// Writing a file through write(2) with errno descriptions.
#include "downloader/files/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace downloader {
namespace {

std::string os_error_text(int error) {
    return std::generic_category().message(error);
}

}  // namespace

OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

runtime::Status OutputFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return runtime::fail(os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

void OutputFile::set_mode(unsigned mode) {
    if (fd_ >= 0) ::fchmod(fd_, static_cast<mode_t>(mode));
}

runtime::Status OutputFile::close() {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    // The descriptor is released even when close reports an error; retrying could close someone else's.
    if (::close(fd) != 0) return runtime::fail(os_error_text(errno));
    return {};
}

}  // namespace downloader
