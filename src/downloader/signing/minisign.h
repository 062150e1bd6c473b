// Verification of minisign signatures (Ed25519 over the data's BLAKE2b-512 digest, the prehashed "ED" form)
// and of the signed trusted comment. The legacy "Ed" form, which signs the data itself, is refused: its tag
// is not covered by the signature, so accepting both would let one form pass for the other.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace downloader {

inline constexpr const char* kSignatureErrorPrefix = "Signature verification failed: ";

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    // The text after "trusted comment: ".
    std::string trusted_comment;
    // Covers `signature` followed by `trusted_comment`.
    std::array<std::uint8_t, 64> global_signature{};
};

// Reads a public-key file: an "untrusted comment:" line, then the Base64 key line.
runtime::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
// Reads the configured form: the whole public-key file encoded once more in Base64.
runtime::Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_file);
// Reads a signature file: untrusted comment, signature line, "trusted comment:" line, global signature line.
// Only prehashed ("ED") signatures are read; a legacy ("Ed") one fails.
runtime::Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// BLAKE2b-512 of the data: what a prehashed ("ED") signature signs.
using MinisignDigest = std::array<std::uint8_t, 64>;

// Checks the key id and the global signature over the trusted comment; needs none of the signed data, so a
// signature can be judged before its file is fetched.
runtime::Status verify_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& signature);
// Checks the key id, the signature over `data` and the global signature over the trusted comment. Every
// failure text starts with "Signature verification failed: ".
runtime::Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                std::string_view data);
// The same for a prehashed signature, given the data's digest (computed while the data streamed past).
runtime::Status verify_minisign_digest(const MinisignPublicKey& key, const MinisignSignature& signature,
                                       const MinisignDigest& digest);

// Base64 (standard alphabet, padded) of arbitrary bytes, and back; used for the configured key and the feed.
std::string base64_encode(std::string_view bytes);
runtime::Result<std::string> base64_decode(std::string_view text);

}  // namespace downloader
