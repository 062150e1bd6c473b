// Signing with a minisign secret key: reads minisign's unencrypted secret-key file and writes signature files
// that `minisign -V` and the launcher's self-updater accept.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace publisher {

// A key file is a comment line and one Base64 line; anything longer is not a key.
inline constexpr std::size_t kMaxSecretKeyFileBytes = 4096;

struct MinisignSecretKey {
    std::array<std::uint8_t, 8> key_id{};
    // libsodium's Ed25519 secret key: the 32-byte seed followed by the public key.
    std::array<std::uint8_t, 64> secret{};
    // Wipes `secret`, so no copy of the key outlives its use in freed memory.
    ~MinisignSecretKey();
};

// Reads the file `minisign -G -W` writes. A password-protected key is refused with a text that says how to
// make one without a password; a key whose public half does not belong to its seed is refused as damaged.
runtime::Result<MinisignSecretKey> parse_minisign_secret_key(std::string_view file_text);

// Reads and parses the key file at `path` (at most kMaxSecretKeyFileBytes + 1 bytes are read), wiping the
// text afterwards. Fails with "Failed to read " + path + ": " + reason, or as parse_minisign_secret_key.
runtime::Result<MinisignSecretKey> read_minisign_secret_key(const std::filesystem::path& path);

// The prehashed ("ED") signature file of data whose BLAKE2b-512 digest is `digest`, with `trusted_comment`
// signed by the global signature.
std::string sign_minisign_digest(const MinisignSecretKey& key, const std::array<std::uint8_t, 64>& digest,
                                 std::string_view trusted_comment);

// The same for `data` held in memory: its BLAKE2b-512 digest signed as above.
std::string sign_minisign_data(const MinisignSecretKey& key, std::string_view data,
                               std::string_view trusted_comment);

}  // namespace publisher
