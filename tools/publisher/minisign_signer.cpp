// minisign secret-key file layout (after Base64): signature algorithm "Ed", key-derivation algorithm (two
// zero bytes when unencrypted, "Sc" for scrypt), checksum algorithm "B2", 32 bytes of salt, 8 + 8 bytes of
// scrypt limits, then the key id (8), the Ed25519 secret key (64) and a checksum (32): 158 bytes in all.
#include "publisher/minisign_signer.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "downloader/signing/minisign.h"

namespace publisher {
namespace {

// Reads an unencrypted minisign secret key and produces signature files with it. The file reader
// hands its text to the parser, which checks layout and algorithms, copies the key id and secret
// out, and checks the key pair against its seed. Signing data hashes it first and then goes
// through the digest signer, which makes two Ed25519 signatures and assembles the four-line text.
// Parsing also initialises libsodium, which the signing functions do not do themselves.
constexpr std::size_t kSecretKeyBytes = 158;
// The fields before the key id take 2 + 2 + 2 + 32 + 8 + 8 = 54 bytes. The 8-byte id puts the
// secret at 62, and 62 + 64 + 32 gives the full 158.
constexpr std::size_t kKeyIdOffset = 54;
constexpr std::size_t kSecretOffset = 62;

runtime::Result<MinisignSecretKey> invalid(std::string_view why) {
    return runtime::fail("Invalid minisign secret key: " + std::string(why));
}

// Accepts both line endings and drops blank lines at the end: "a\r\nb\n\n" gives "a" and "b". The
// views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

std::string bytes_of(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace

MinisignSecretKey::~MinisignSecretKey() {
    sodium_memzero(secret.data(), secret.size());
}

runtime::Result<MinisignSecretKey> parse_minisign_secret_key(std::string_view file_text) {
    // sodium_init returns 1 when the library is already set up, so parsing several keys is fine;
    // only a negative result is a failure.
    if (sodium_init() < 0)
        return runtime::fail("Invalid minisign secret key: cryptography library unavailable");
    if (file_text.size() > kMaxSecretKeyFileBytes) return invalid("the file is too long for a key");
    auto lines = lines_of(file_text);
    if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:"))
        return invalid("expected a comment line and a key line");
    auto raw = downloader::base64_decode(lines[1]);
    if (!raw || raw->size() != kSecretKeyBytes || raw->substr(0, 2) != "Ed")
        return invalid("the key line is not an Ed25519 minisign secret key");
    auto kdf = raw->substr(2, 2);
    // Tested before the general algorithm check, so a password-protected key gets advice rather
    // than "unknown".
    if (kdf == "Sc") {
        return invalid(
            "the key is protected by a password, which this tool does not read; make a key without one "
            "(minisign -G -W) and keep it offline");
    }
    // The explicit length 2 is needed: built from the bare literal, the view would stop at the
    // first zero byte and be empty.
    if (kdf != std::string_view("\0\0", 2) || raw->substr(4, 2) != "B2")
        return invalid("unknown key-derivation or checksum algorithm");
    MinisignSecretKey key;
    std::memcpy(key.key_id.data(), raw->data() + kKeyIdOffset, key.key_id.size());
    std::memcpy(key.secret.data(), raw->data() + kSecretOffset, key.secret.size());
    // The public half must be the one the seed gives, or signatures would not verify with the public key.
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> derived{};
    // Reads only the first 32 bytes of `secret` as the seed and writes seed plus public key into
    // `derived`. Comparing all 64 bytes therefore tests the stored public half.
    crypto_sign_seed_keypair(public_key.data(), derived.data(), key.secret.data());
    bool matches = std::memcmp(derived.data(), key.secret.data(), derived.size()) == 0;
    sodium_memzero(derived.data(), derived.size());
    if (!matches) return invalid("the key is damaged (its public half does not belong to its seed)");
    return key;
}

runtime::Result<MinisignSecretKey> read_minisign_secret_key(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return runtime::fail("Failed to read " + path.string() + ": " + std::strerror(errno));
    // One byte more than a key file may hold, so a longer file is recognised without reading all of it.
    std::string text(kMaxSecretKeyFileBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets the end and fail bits but not the bad bit, so it passes
    // here, and gcount below gives its real length. A longer file fills all 4,097 bytes, which the
    // parser refuses as too long.
    if (in.bad()) {
        sodium_memzero(text.data(), text.size());
        return runtime::fail("Failed to read " + path.string() + ": " + std::strerror(errno));
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    auto key = parse_minisign_secret_key(text);
    // Runs whether or not parsing succeeded; a parsed key holds its own copy of the bytes.
    sodium_memzero(text.data(), text.size());
    return key;
}

std::string sign_minisign_data(const MinisignSecretKey& key, std::string_view data,
                               std::string_view trusted_comment) {
    std::array<std::uint8_t, 64> digest{};
    // The null key of length zero selects plain, unkeyed BLAKE2b, with 64 bytes of output.
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    return sign_minisign_digest(key, digest, trusted_comment);
}

std::string sign_minisign_digest(const MinisignSecretKey& key, const std::array<std::uint8_t, 64>& digest,
                                 std::string_view trusted_comment) {
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), key.secret.data());
    // The second signature covers the 64 bytes of the first followed by the comment text, without
    // its "trusted comment: " label. Changing either the comment or the first signature therefore
    // invalidates it.
    std::string global_message = bytes_of(signature.data(), signature.size()) + std::string(trusted_comment);
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(),
                         key.secret.data());
    // Capital "ED" marks a signature over a digest, unlike the "Ed" in the key file. The Base64
    // line holds 2 + 8 + 64 = 74 bytes.
    std::string raw =
        "ED" + bytes_of(key.key_id.data(), key.key_id.size()) + bytes_of(signature.data(), signature.size());
    std::string id_text;
    // Prints the id from its last byte to its first, as a little-endian number: bytes 01 02 03 04
    // 05 06 07 08 give 0807060504030201.
    for (auto it = key.key_id.rbegin(); it != key.key_id.rend(); ++it) {
        constexpr const char* kHex = "0123456789ABCDEF";
        id_text += kHex[*it >> 4];
        id_text += kHex[*it & 15];
    }
    return "untrusted comment: signature from minisign secret key " + id_text + "\n" +
           downloader::base64_encode(raw) + "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
           downloader::base64_encode(bytes_of(global.data(), global.size())) + "\n";
}

}  // namespace publisher
