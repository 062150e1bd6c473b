// minisign file parsing and Ed25519 verification through libsodium.
#include "downloader/signing/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace downloader {
namespace {

// sodium_init may be called any number of times: it answers 0 the first time, 1 once initialised
// and -1 on failure, so each entry point can simply call this first.
runtime::Result<void> ensure_sodium() {
    if (sodium_init() < 0)
        return runtime::fail(std::string(kSignatureErrorPrefix) + "cryptography library unavailable");
    return {};
}

// The lines are views into `text`, which must outlive them. "a\r\nb\n\n" gives "a" and "b": one CR
// per line goes, and empty lines are dropped at the end only, so one in the middle still counts
// and upsets the callers' line counts.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // A last line without a newline has been kept already; there is no further start to move
        // to.
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

runtime::Result<void> fail_verify(std::string_view why) {
    return runtime::fail(std::string(kSignatureErrorPrefix) + std::string(why));
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    // The encoded length counts the terminating NUL that libsodium writes: 3 bytes need 5
    // characters of room, and the resize below cuts the string back to the 4 of the text.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

runtime::Result<std::string> base64_decode(std::string_view text) {
    if (auto ready = ensure_sodium(); !ready) return runtime::fail(ready.error());
    // Room for the decoded bytes at 3 for each 4 characters, with 3 more for the remainder the
    // division drops: a 56-character key line gets 45 bytes of room for its 42.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    // Spaces and line breaks are skipped. With no end pointer passed, libsodium also fails when it
    // stops before the end of the text, so trailing garbage is not silently ignored.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          " \r\n", &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return runtime::fail("invalid Base64");
    }
    out.resize(length);
    return out;
}

runtime::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
    auto lines = lines_of(file_text);
    if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) {
        return runtime::fail("Invalid minisign public key: expected a comment line and a key line");
    }
    auto raw = base64_decode(lines[1]);
    // 42 bytes are the 2-byte tag, the 8-byte key id and the 32-byte key. The exact size is tested
    // before the copies below, which read at fixed offsets up to byte 42.
    if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") {
        return runtime::fail("Invalid minisign public key: the key line is not an Ed25519 minisign key");
    }
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

runtime::Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_file) {
    auto file = base64_decode(base64_file);
    if (!file) return runtime::fail("Invalid minisign public key: not Base64");
    return parse_minisign_public_key(*file);
}

runtime::Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
    auto lines = lines_of(file_text);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted)) {
        return runtime::fail(std::string(kSignatureErrorPrefix) + "malformed signature file");
    }
    auto raw = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    // The signature line holds 2 bytes of tag, 8 of key id and 64 of signature, 74 in all. The
    // global signature has neither tag nor id, so it is 64 bytes.
    if (!raw || raw->size() != 74 || !global || global->size() != 64) {
        return runtime::fail(std::string(kSignatureErrorPrefix) + "malformed signature file");
    }
    // The algorithm tag is outside what either signature covers: a legacy "Ed" tag on a prehashed signature
    // would make the 64-byte digest of a real release verify as if it were the release. Only "ED" is taken.
    auto algorithm = raw->substr(0, 2);
    // Told apart from other unknown tags only to give the signer a reason that says what to do.
    if (algorithm == "Ed") {
        return runtime::fail(std::string(kSignatureErrorPrefix) +
                             "legacy signatures are not accepted; sign with a prehashed signature");
    }
    if (algorithm != "ED") {
        return runtime::fail(std::string(kSignatureErrorPrefix) + "unsupported signature algorithm");
    }
    MinisignSignature signature;
    std::memcpy(signature.key_id.data(), raw->data() + 2, 8);
    std::memcpy(signature.signature.data(), raw->data() + 10, 64);
    // Kept byte for byte after the prefix, trailing spaces included, because the global signature
    // covers this text; trimming it would make a valid signature fail.
    signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::memcpy(signature.global_signature.data(), global->data(), 64);
    return signature;
}

runtime::Status verify_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& signature) {
    if (auto ready = ensure_sodium(); !ready) return ready;
    // The id is only a label that tells a wrong key from a wrong signature; the proof is the
    // Ed25519 check below.
    if (key.key_id != signature.key_id) return fail_verify("signed with a different key");
    // The signed message is the 64 raw signature bytes followed directly by the comment, 84 bytes
    // for a comment of 20. This ties the comment to its signature, so one taken from another
    // signature file fails.
    std::string global_message(reinterpret_cast<const char*>(signature.signature.data()),
                               signature.signature.size());
    global_message += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global_message.data()),
                                    global_message.size(), key.key.data()) != 0) {
        return fail_verify("the trusted comment does not match its signature");
    }
    return {};
}

runtime::Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                std::string_view data) {
    if (auto ready = ensure_sodium(); !ready) return ready;
    MinisignDigest digest{};
    // No key is passed, which makes this the plain BLAKE2b hash. The output size is part of what
    // BLAKE2b hashes, so it must stay at 64 bytes: a shorter digest is not a prefix of this one.
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    return verify_minisign_digest(key, signature, digest);
}

runtime::Status verify_minisign_digest(const MinisignPublicKey& key, const MinisignSignature& signature,
                                       const MinisignDigest& digest) {
    if (auto ready = ensure_sodium(); !ready) return ready;
    // The comment goes first because it also compares the key ids: a signature by another key is
    // reported as that and not as damaged data.
    if (auto comment = verify_trusted_comment(key, signature); !comment) return comment;
    // The digest is passed as an ordinary 64-byte Ed25519 message, not through libsodium's
    // separate prehashed Ed25519ph calls, whose signatures would not match.
    if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                    key.key.data()) != 0) {
        return fail_verify("the signature does not match the data");
    }
    return {};
}

}  // namespace downloader
