// Signature checks: prehashed signatures only, tampering, wrong keys, the trusted comment.
#include "downloader/signing/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>

#include "minisign_fixture.h"
#include "temp_dir.h"

namespace {

using shell_test::make_test_key;
using shell_test::sign_file;

const std::string kData = "the new launcher executable\x01\x02";

// A key or signature that fails to parse comes back as the same kind of error as a failed
// verification. A test can tell the stages apart by the text alone, so the refusals below compare
// messages or prefixes.
runtime::Status verify(const std::string& key_file, const std::string& signature_file,
                       const std::string& data) {
    auto key = downloader::parse_minisign_public_key(key_file);
    if (!key) return std::unexpected(key.error());
    auto signature = downloader::parse_minisign_signature(signature_file);
    if (!signature) return std::unexpected(signature.error());
    return downloader::verify_minisign(*key, *signature, data);
}

}  // namespace

TEST(MinisignTest, PrehashedSignaturesVerifyAndLegacyOnesAreRefused) {
    auto key = make_test_key();
    EXPECT_TRUE(verify(shell_test::public_key_file(key), sign_file(key, kData, true), kData));
    auto legacy = verify(shell_test::public_key_file(key), sign_file(key, kData, false), kData);
    // The assertion has to stop the test here when the legacy file is accepted, because error()
    // may be read only from a failed result.
    ASSERT_FALSE(legacy);
    EXPECT_NE(legacy.error().find("legacy signatures are not accepted"), std::string::npos) << legacy.error();
}

// The algorithm tag is not signed: a prehashed signature relabelled as legacy signs, as far as the legacy
// form can tell, the 64 bytes of the real release's digest. Those 64 bytes must not pass for the release.
TEST(MinisignTest, APrehashedSignatureRelabelledAsLegacyDoesNotVerifyTheDigestBytes) {
    auto key = make_test_key();
    const std::string signature = shell_test::relabelled_as_legacy(sign_file(key, kData, true));
    // relabelled_as_legacy returns an empty string when its input is not a prehashed signature.
    // Without this check the two refusals below would also pass for an empty file and prove
    // nothing about the changed tag.
    ASSERT_FALSE(signature.empty());
    const std::string digest_bytes = shell_test::prehash_bytes(kData);
    // These 64 bytes are what the Ed25519 signature really covers, so a verifier that took the
    // "Ed" tag at its word would accept them. The next line offers the full data under the same
    // altered file.
    EXPECT_FALSE(verify(shell_test::public_key_file(key), signature, digest_bytes));
    EXPECT_FALSE(verify(shell_test::public_key_file(key), signature, kData));
}

TEST(MinisignTest, RefusalsStartWithTheFixedPrefix) {
    auto key = make_test_key();
    auto other = make_test_key();
    auto same_id_other_key = make_test_key();
    // With the ids equal, a comparison of key ids finds no difference, and the refusal has to come
    // from checking the signature against the public key.
    same_id_other_key.key_id = key.key_id;
    std::string forged_comment = sign_file(key, kData, true);
    // Both texts are 11 characters long, so the file keeps its layout. The signature over the data
    // still holds, but the last line signs that signature plus the old comment, which no longer
    // matches.
    forged_comment.replace(forged_comment.find("file:update"), 11, "file:hacked");

    struct Case {
        const char* name;
        std::string key_file;
        std::string signature;
        std::string data;
    };
    const Case cases[] = {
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
        // Printing of the trace name matters here: the table mixes parse failures, such as the
        // cut-off file, with failed signature checks, and both must carry the same prefix.
        ASSERT_FALSE(verified);
        EXPECT_TRUE(verified.error().starts_with(downloader::kSignatureErrorPrefix)) << verified.error();
    }
}

TEST(MinisignTest, ConfiguredKeyIsTheBase64OfTheKeyFile) {
    auto key = make_test_key();
    auto decoded = downloader::decode_minisign_public_key(shell_test::configured_key(key));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_TRUE(std::equal(key.public_key.begin(), key.public_key.end(), decoded->key.begin()));
    EXPECT_FALSE(downloader::decode_minisign_public_key("not base64!"));
    // This key line is valid Base64 but holds 5 bytes, while a key needs 42: 2 for the tag, 8 for
    // the key id and 32 for the public key.
    EXPECT_FALSE(downloader::parse_minisign_public_key("untrusted comment: x\n" +
                                                       downloader::base64_encode("Ed123") + "\n"));
}

// The real minisign tool's prehashed files verify; its legacy (-l) files are refused.
TEST(MinisignTest, SignaturesOfTheMinisignToolVerify) {
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
    test_support::TempDir dir;
    auto run = [&](const std::string& command) {
        // The commands use relative file names, so each call changes to the temporary folder
        // first. std::system starts a new shell every time, and a directory change does not carry
        // over to the next call.
        return std::system(("cd '" + dir.path().string() + "' && " + command).c_str());
    };
    ASSERT_EQ(run("minisign -G -W -p key.pub -s key.sec >/dev/null 2>&1"), 0);
    test_support::write_file(dir / "update.bin", kData);
    ASSERT_EQ(
        run("minisign -S -s key.sec -m update.bin -x prehashed.minisig -t 'launcher 9.9.9' >/dev/null 2>&1"),
        0);
    ASSERT_EQ(run("minisign -S -l -s key.sec -m update.bin -x legacy.minisig >/dev/null 2>&1"), 0);
    auto key_file = test_support::read_file(dir / "key.pub");
    auto prehashed = test_support::read_file(dir / "prehashed.minisig");
    EXPECT_TRUE(verify(key_file, prehashed, kData));
    // The same signature file passed one line earlier, so the added bytes are the sole reason for
    // this refusal.
    EXPECT_FALSE(verify(key_file, prehashed, kData + "tampered"));
    EXPECT_FALSE(verify(key_file, test_support::read_file(dir / "legacy.minisig"), kData));
}
