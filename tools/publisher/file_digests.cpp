// One read of a file feeding MD5 and SHA-256.
#include "publisher/file_digests.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <new>
#include <span>
#include <system_error>

#include "downloader/inventory/hex_text.h"
#include "downloader/inventory/md5.h"

namespace publisher {
namespace {

constexpr std::size_t kBufferBytes = 512 * 1024;
constexpr const char* kNotRegular = "not a regular file";
constexpr const char* kDigestUnavailable = "SHA-256 is unavailable";

std::string os_error_text(int error) {
    return std::generic_category().message(error);
}

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

struct Sha256Context {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~Sha256Context() { EVP_MD_CTX_free(context); }
};

runtime::Result<FileDigests> digest_open_file(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return runtime::fail(os_error_text(errno));
    if (S_ISDIR(info.st_mode)) return runtime::fail(os_error_text(EISDIR));
    if (!S_ISREG(info.st_mode)) return runtime::fail(kNotRegular);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    Sha256Context sha256;
    if (sha256.context == nullptr || EVP_DigestInit_ex(sha256.context, EVP_sha256(), nullptr) != 1)
        return runtime::fail(kDigestUnavailable);
    downloader::Md5 md5;
    auto buffer = std::make_unique_for_overwrite<std::byte[]>(kBufferBytes);
    FileDigests digests;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.get(), kBufferBytes);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return runtime::fail(os_error_text(errno));
        }
        const std::span<const std::byte> piece(buffer.get(), static_cast<std::size_t>(got));
        md5.update(piece);
        if (EVP_DigestUpdate(sha256.context, piece.data(), piece.size()) != 1)
            return runtime::fail(kDigestUnavailable);
        digests.size += piece.size();
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(sha256.context, digest.data(), &length) != 1)
        return runtime::fail(kDigestUnavailable);
    digests.md5 = md5.finish();
    digests.sha256 = downloader::hex_text(std::span(digest.data(), length));
    return digests;
}

}  // namespace

runtime::Result<FileDigests> digest_file(const std::filesystem::path& path) {
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open; O_NOFOLLOW refuses a link at the end.
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW)};
    if (file.fd < 0) return runtime::fail(os_error_text(errno));
    try {
        return digest_open_file(file.fd);
    } catch (const std::bad_alloc&) {
        return runtime::fail(os_error_text(ENOMEM));
    }
}

}  // namespace publisher
