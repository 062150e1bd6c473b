// Test keys and minisign signatures made with libsodium, in the exact file formats minisign writes.
#pragma once

#include <sodium.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>

#include "downloader/signing/minisign.h"
#include "shell_command.h"
#include "temp_dir.h"

namespace shell_test {

struct TestKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
};

inline TestKey make_test_key() {
    if (sodium_init() < 0) std::abort();
    TestKey key;
    crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
    randombytes_buf(key.key_id.data(), key.key_id.size());
    return key;
}

inline std::string bytes_of(const unsigned char* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The public-key file ("untrusted comment" line and key line).
inline std::string public_key_file(const TestKey& key) {
    std::string raw =
        "Ed" + bytes_of(key.key_id.data(), 8) + bytes_of(key.public_key.data(), key.public_key.size());
    return "untrusted comment: minisign public key TEST\n" + downloader::base64_encode(raw) + "\n";
}

// The configured form: the public-key file in Base64.
inline std::string configured_key(const TestKey& key) {
    return downloader::base64_encode(public_key_file(key));
}

// A signature file over `data`; prehashed gives the "ED" variant.
inline std::string sign_file(const TestKey& key, const std::string& data, bool prehashed,
                             const std::string& trusted_comment = "timestamp:1700000000\tfile:update") {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    const auto* message = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t message_size = data.size();
    if (prehashed) {
        crypto_generichash(digest.data(), digest.size(), message, message_size, nullptr, 0);
        message = digest.data();
        message_size = digest.size();
    }
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, message, message_size, key.secret_key.data());
    std::string global_message = bytes_of(signature.data(), signature.size()) + trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(),
                         key.secret_key.data());
    std::string raw = std::string(prehashed ? "ED" : "Ed") + bytes_of(key.key_id.data(), 8) +
                      bytes_of(signature.data(), signature.size());
    return "untrusted comment: signature from test key\n" + downloader::base64_encode(raw) +
           "\ntrusted comment: " + trusted_comment + "\n" +
           downloader::base64_encode(bytes_of(global.data(), global.size())) + "\n";
}

// `signature_file`, a prehashed ("ED") signature, with its algorithm tag changed to the legacy "Ed". The tag
// is not signed, so the result reads as a legacy signature of the 64 bytes of the prehashed digest. Empty
// when the file is not a prehashed signature.
inline std::string relabelled_as_legacy(std::string signature_file) {
    const auto start = signature_file.find('\n') + 1;
    const auto end = signature_file.find('\n', start);
    auto raw = downloader::base64_decode(signature_file.substr(start, end - start));
    if (!raw || !raw->starts_with("ED")) return {};
    raw->replace(0, 2, "Ed");
    signature_file.replace(start, end - start, downloader::base64_encode(*raw));
    return signature_file;
}

// The BLAKE2b-512 digest that a prehashed signature of `data` signs, as 64 bytes.
inline std::string prehash_bytes(const std::string& data) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    return bytes_of(digest.data(), digest.size());
}

// Keys and signatures made by the real minisign tool, in a folder of their own. Keys carry no password
// (minisign -G -W), so nothing prompts.
class MinisignTool {
  public:
    static bool installed() { return test_support::run_shell_command("command -v minisign").status == 0; }

    // Makes the key pair NAME.pub / NAME.sec; false when minisign failed.
    bool make_key(const std::string& name) {
        return run("minisign -G -W -p " + name + ".pub -s " + name + ".sec");
    }
    std::filesystem::path secret_key(const std::string& name) const { return dir_ / (name + ".sec"); }
    std::string public_key_file(const std::string& name) const {
        return test_support::read_file(dir_ / (name + ".pub"));
    }
    // The configured form of the public key: its file in Base64.
    std::string configured_key(const std::string& name) const {
        return downloader::base64_encode(public_key_file(name));
    }
    // Signs `data` with key NAME; prehashed unless `legacy`. Empty when minisign failed.
    std::string sign(const std::string& name, const std::string& data, const std::string& trusted_comment,
                     bool legacy = false) {
        test_support::write_file(dir_ / "data.bin", data);
        if (!run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + name +
                 ".sec -m data.bin -x data.minisig -t " + test_support::shell_quote(trusted_comment)))
            return "";
        return test_support::read_file(dir_ / "data.minisig");
    }
    // minisign -V of `data` against its signature file with key NAME.
    bool verifies(const std::string& name, const std::string& data, const std::string& signature_file) {
        test_support::write_file(dir_ / "check.bin", data);
        test_support::write_file(dir_ / "check.minisig", signature_file);
        return run("minisign -V -p " + name + ".pub -m check.bin -x check.minisig");
    }
    const std::filesystem::path& dir() const { return dir_.path(); }

  private:
    bool run(const std::string& command) {
        return test_support::run_shell_command("cd " + test_support::shell_quote(dir_.path().string()) +
                                               " && " + command + " >/dev/null 2>&1 </dev/null")
                   .status == 0;
    }
    test_support::TempDir dir_;
};

}  // namespace shell_test
