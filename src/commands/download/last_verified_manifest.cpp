// Saving, reading and checking the last verified manifest.
#include "commands/download/last_verified_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/download/update_lock.h"
#include "downloader/inventory/local_inventory.h"
#include "downloader/update/install_check.h"
#include "platform/folders.h"

namespace commands::download {
namespace fs = std::filesystem;
namespace {

std::string manifest_text(const downloader::Manifest& manifest) {
    nlohmann::ordered_json files = nlohmann::ordered_json::object();
    for (const auto& [path, entry] : manifest.files) files[path] = downloader::to_json(entry);
    nlohmann::ordered_json archive = nlohmann::ordered_json::object();
    archive["name"] = manifest.archive.name;
    archive["size"] = manifest.archive.size;
    archive["hash"] = manifest.archive.hash;
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["version"] = manifest.version;
    document["files"] = std::move(files);
    document["archive"] = std::move(archive);
    return document.dump();
}

std::string system_reason() {
    return std::strerror(errno);
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Closes `fd` on every path.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

runtime::Status write_last_verified_manifest(const fs::path& data_dir, const downloader::Manifest& manifest) {
    auto fail = [](std::string reason) {
        return runtime::fail(std::string(kWriteLastVerifiedError) + reason);
    };
    std::error_code error;
    fs::create_directories(data_dir, error);
    if (error) return fail(error.message());

    const fs::path target = data_dir / kLastVerifiedManifestName;
    fs::path temporary = target;
    temporary += ".tmp";
    const std::string text = manifest_text(manifest);
    {
        Descriptor file{
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
        if (file.fd < 0) return fail(system_reason());
        if (!write_all(file.fd, text) || ::fsync(file.fd) != 0) {
            std::string reason = system_reason();
            ::unlink(temporary.c_str());
            return fail(reason);
        }
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        std::string reason = system_reason();
        ::unlink(temporary.c_str());
        return fail(reason);
    }
    Descriptor folder{::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd >= 0) ::fsync(folder.fd);
    return {};
}

runtime::Result<std::optional<downloader::Manifest>> read_last_verified_manifest(const fs::path& data_dir) {
    auto fail = [](std::string reason) {
        return runtime::fail(std::string(kReadLastVerifiedError) + reason);
    };
    const fs::path target = data_dir / kLastVerifiedManifestName;
    // O_NONBLOCK: a FIFO planted at the name opens at once and is refused below instead of holding the lock.
    Descriptor file{::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    if (file.fd < 0) {
        if (errno == ENOENT) return std::optional<downloader::Manifest>();
        return fail(system_reason());
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return fail(system_reason());
    if (!S_ISREG(info.st_mode)) return fail("not a regular file");
    if (static_cast<std::uint64_t>(info.st_size) > kLastVerifiedManifestMaxBytes)
        return fail("larger than " + std::to_string(kLastVerifiedManifestMaxBytes) + " bytes");

    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        ssize_t count = ::read(file.fd, text.data() + filled, text.size() - filled);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return fail(system_reason());
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    }
    text.resize(filled);
    auto manifest = downloader::parse_manifest(text);
    if (!manifest) return fail(manifest.error());
    return std::optional<downloader::Manifest>(std::move(*manifest));
}

bool installed_client_matches_last_verified(const fs::path& data_dir, const fs::path& install_dir) {
    auto record = read_last_verified_manifest(data_dir);
    // A record without files would call any folder complete.
    if (!record || !*record || (*record)->files.empty()) return false;
    std::error_code error;
    if (!fs::is_directory(install_dir, error)) return false;
    return downloader::is_up_to_date((*record)->files, downloader::read_local_files(install_dir));
}

std::optional<std::uint64_t> last_verified_archive_size() {
    auto data_dir = platform::launcher_data_dir();
    if (!data_dir) return std::nullopt;
    auto record = read_last_verified_manifest(*data_dir);
    if (!record || !*record) return std::nullopt;
    return (*record)->archive.size;
}

bool check_installed_client() {
    // Another launcher updating the same folder leaves nothing to check yet.
    auto hold = hold_update_lock();
    if (!hold) return false;
    auto data_dir = platform::launcher_data_dir();
    auto install_dir = platform::client_install_dir();
    if (!data_dir || !install_dir) return false;
    return installed_client_matches_last_verified(*data_dir, *install_dir);
}

}  // namespace commands::download
