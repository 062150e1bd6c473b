// Temp file + fsync + rename + folder fsync.
#include "shell/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace shell {
namespace {

// Writes new content to a temporary sibling file and renames it over the target once it is
// complete and on disk. Each failed step turns errno into text through this helper, which must
// therefore run before any other system call can change errno.
std::string describe(const std::string& step, const std::filesystem::path& path) {
    return step + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

runtime::Status write_file_atomically(const std::filesystem::path& target, std::string_view content,
                                      mode_t mode) {
    std::error_code error;
    auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    std::filesystem::create_directories(folder, error);
    if (error) return runtime::fail("Failed to create " + folder.string() + ": " + error.message());

    // The temporary file shares the target's folder because rename cannot cross file systems; for
    // "a.json" the pattern is ".a.json.XXXXXX".
    std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return runtime::fail(describe("Failed to create a temporary file in", folder));
    // Takes finished text, so errno has been read before close and unlink run.
    auto abandon = [&](const std::string& text) {
        ::close(fd);
        ::unlink(temp.c_str());
        return runtime::fail(text);
    };
    std::size_t written = 0;
    // write may accept only part of the data, so the loop continues from the bytes already taken.
    while (written < content.size()) {
        auto n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return abandon(describe("Failed to write", temp));
        written += static_cast<std::size_t>(n);
    }
    // mkstemp creates the file with mode 0600, and fchmod is not narrowed by the umask.
    if (::fchmod(fd, mode) != 0) return abandon(describe("Failed to set permissions of", temp));
    if (::fsync(fd) != 0) return abandon(describe("Failed to flush", temp));
    // abandon is not used from here on, because it would close the descriptor a second time.
    if (::close(fd) != 0) {
        ::unlink(temp.c_str());
        return runtime::fail(describe("Failed to close", temp));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        auto text = describe("Failed to replace", target);
        ::unlink(temp.c_str());
        return runtime::fail(text);
    }
    // The rename itself must reach the disk too.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace shell
