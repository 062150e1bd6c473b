// Signature checks of self-updates: both minisign variants, tampering, wrong keys, the trusted comment.
#include "shell/minisign.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "minisign_fixture.h"
#include "temp_dir.h"

namespace {

using shell_test::make_test_key;
using shell_test::sign_file;

const std::string kData = "the new launcher executable\x01\x02";

runtime::Status verify(const std::string& key_file, const std::string& signature_file,
                       const std::string& data) {
    auto key = shell::parse_minisign_public_key(key_file);
    if (!key) return std::unexpected(key.error());
    auto signature = shell::parse_minisign_signature(signature_file);
    if (!signature) return std::unexpected(signature.error());
    return shell::verify_minisign(*key, *signature, data);
}

}  // namespace

TEST(MinisignTest, GoodSignaturesOfBothVariantsVerify) {
    auto key = make_test_key();
    for (bool prehashed : {false, true}) {
        SCOPED_TRACE(prehashed ? "ED" : "Ed");
        EXPECT_TRUE(verify(shell_test::public_key_file(key), sign_file(key, kData, prehashed), kData));
    }
}

TEST(MinisignTest, RefusalsStartWithTheFixedPrefix) {
    auto key = make_test_key();
    auto other = make_test_key();
    auto same_id_other_key = make_test_key();
    same_id_other_key.key_id = key.key_id;
    std::string forged_comment = sign_file(key, kData, true);
    forged_comment.replace(forged_comment.find("file:update"), 11, "file:hacked");

    struct Case {
        const char* name;
        std::string key_file;
        std::string signature;
        std::string data;
    };
    const Case cases[] = {
        {"tampered data, legacy", shell_test::public_key_file(key), sign_file(key, kData, false),
         kData + "!"},
        {"tampered data, prehashed", shell_test::public_key_file(key), sign_file(key, kData, true),
         "x" + kData},
        {"signed by another key id", shell_test::public_key_file(key), sign_file(other, kData, true), kData},
        {"same key id, other key", shell_test::public_key_file(key),
         sign_file(same_id_other_key, kData, true), kData},
        {"trusted comment changed", shell_test::public_key_file(key), forged_comment, kData},
        {"truncated signature file", shell_test::public_key_file(key), "untrusted comment: x\nRWQ=\n", kData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto verified = verify(c.key_file, c.signature, c.data);
        ASSERT_FALSE(verified);
        EXPECT_TRUE(verified.error().starts_with(shell::kSignatureErrorPrefix)) << verified.error();
    }
}

TEST(MinisignTest, ConfiguredKeyIsTheBase64OfTheKeyFile) {
    auto key = make_test_key();
    auto decoded = shell::decode_minisign_public_key(shell_test::configured_key(key));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_TRUE(std::equal(key.public_key.begin(), key.public_key.end(), decoded->key.begin()));
    EXPECT_FALSE(shell::decode_minisign_public_key("not base64!"));
    EXPECT_FALSE(
        shell::parse_minisign_public_key("untrusted comment: x\n" + shell::base64_encode("Ed123") + "\n"));
}

// The files of the real minisign tool, legacy (-l) and prehashed, verify with the same code.
TEST(MinisignTest, SignaturesOfTheMinisignToolVerify) {
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
    test_support::TempDir dir;
    auto run = [&](const std::string& command) {
        return std::system(("cd '" + dir.path().string() + "' && " + command).c_str());
    };
    ASSERT_EQ(run("minisign -G -W -p key.pub -s key.sec >/dev/null 2>&1"), 0);
    test_support::write_file(dir / "update.bin", kData);
    ASSERT_EQ(
        run("minisign -S -s key.sec -m update.bin -x prehashed.minisig -t 'launcher 9.9.9' >/dev/null 2>&1"),
        0);
    ASSERT_EQ(run("minisign -S -l -s key.sec -m update.bin -x legacy.minisig >/dev/null 2>&1"), 0);
    auto key_file = test_support::read_file(dir / "key.pub");
    for (const char* file : {"prehashed.minisig", "legacy.minisig"}) {
        SCOPED_TRACE(file);
        auto signature = test_support::read_file(dir / file);
        EXPECT_TRUE(verify(key_file, signature, kData));
        EXPECT_FALSE(verify(key_file, signature, kData + "tampered"));
    }
}
