// Digest of the executable, signature file and feed document.
#include "publisher/publish_launcher.h"

#include <sodium.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>

#include "downloader/signing/minisign.h"
#include "publisher/manifest_document.h"
#include "publisher/minisign_signer.h"
#include "shell/atomic_file.h"
#include "shell/self_updater.h"
#include "shell/semantic_version.h"

namespace publisher {
namespace {

namespace fs = std::filesystem;

// Signs the digest of an executable and writes the signature file, then a JSON feed that carries
// the same signature beside the version and download URL. The executable is hashed in pieces of 64
// KiB, so its size does not affect memory use. The options, key and digest are settled before the
// output folder is created, so a failure in them writes nothing. libsodium is initialised first
// because the hashing depends on it.
runtime::Result<std::array<std::uint8_t, 64>> digest_file(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error))
        return runtime::fail("Failed to read " + path.string() + ": not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in) return runtime::fail("Failed to read " + path.string() + ": " + std::strerror(errno));
    crypto_generichash_state state;
    std::array<std::uint8_t, 64> digest{};
    // Without a key and with 64 bytes of output this is plain BLAKE2b-512, the digest that
    // minisign's prehashed signatures cover.
    crypto_generichash_init(&state, nullptr, 0, digest.size());
    std::array<char, 1 << 16> buffer{};
    while (in) {
        in.read(buffer.data(), buffer.size());
        // The last read usually comes up short, and gcount tells how much of the buffer is fresh:
        // 70000 bytes arrive as 65536 and then 4464. An empty file adds nothing and still gets a
        // digest.
        auto n = static_cast<std::size_t>(in.gcount());
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()), n);
    }
    // Reaching the end sets the eof and fail bits but not bad, so only a real read error is
    // reported here.
    if (in.bad()) return runtime::fail("Failed to read " + path.string() + ": " + std::strerror(errno));
    crypto_generichash_final(&state, digest.data(), digest.size());
    return digest;
}

std::string utc_now_rfc3339() {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace

runtime::Result<PublishedLauncher> publish_launcher(const fs::path& executable, const fs::path& out_dir,
                                                    const LauncherOptions& options) {
    if (sodium_init() < 0) return runtime::fail("The cryptography library is unavailable");
    // The leading "v" has its own test, so "v1.2.3" is refused whatever the parser accepts.
    if (options.version.starts_with('v') || !shell::SemanticVersion::parse(options.version))
        return runtime::fail("Invalid version \"" + options.version + "\": expected MAJOR.MINOR.PATCH");
    if (options.target != "darwin" && options.target != "linux" && options.target != "windows")
        return runtime::fail("Invalid target \"" + options.target + "\": expected darwin, linux or windows");
    if (!options.url.starts_with("https://") && !options.url.starts_with("http://"))
        return runtime::fail("Invalid download URL \"" + options.url + "\": expected an http or https URL");

    auto key = read_minisign_secret_key(options.secret_key);
    if (!key) return runtime::fail(key.error());
    auto digest = digest_file(executable);
    if (!digest) return runtime::fail(digest.error());

    PublishedLauncher published;
    published.trusted_comment = shell::release_comment(options.version, options.target);
    const std::string signature = sign_minisign_digest(*key, *digest, published.trusted_comment);

    std::error_code error;
    fs::create_directories(out_dir, error);
    if (error) return runtime::fail("Failed to create " + out_dir.string() + ": " + error.message());
    published.signature = out_dir / "quorvin-launcher.minisig";
    published.feed = out_dir / "latest.json";
    // The signature file goes first, so if it cannot be written the earlier feed stays as it was.
    if (auto written = shell::write_file_atomically(published.signature, signature); !written)
        return runtime::fail(written.error());
    nlohmann::ordered_json feed = nlohmann::ordered_json::object();
    feed["version"] = options.version;
    // Without notes the key is left out altogether instead of being written as null.
    if (options.notes) feed["notes"] = *options.notes;
    feed["pub_date"] = utc_now_rfc3339();
    feed["url"] = options.url;
    feed["signature"] = downloader::base64_encode(signature);
    if (auto written = write_json_file(published.feed, feed); !written) return runtime::fail(written.error());
    return published;
}

}  // namespace publisher
