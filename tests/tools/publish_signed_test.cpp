// Signed publications: what quorvin-publish signs with a key the real minisign tool made verifies with the
// launcher's own minisign check and with `minisign -V -H`, names exactly what was published, and covers the
// document's exact bytes; an unsigned publication leaves no earlier signature behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "downloader/signing/minisign.h"
#include "shell_command.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::shell_quote;
using test_support::write_file;

// Whole seconds since the Unix epoch, the unit in which a signature's expiry is compared below.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Holds two key pairs: content signs the publications, and other serves to show that a signature
// is refused under a key that did not make it.
class PublishSigned : public testing::Test {
  protected:
    void SetUp() override {
        // run already works inside the temporary folder, so the key files created next land there
        // and are removed with it.
        if (run("command -v minisign").status != 0) GTEST_SKIP() << "minisign is not installed";
        ASSERT_EQ(run("minisign -G -W -p content.pub -s content.sec").status, 0);
        ASSERT_EQ(run("minisign -G -W -p other.pub -s other.sec").status, 0);
        write_file(tmp_ / "client/orvik", "#!/bin/sh\necho orvik\n");
        write_file(tmp_ / "client/data/things.dat", std::string(90'000, 't'));
        write_file(tmp_ / "hdmap/world.otbm", std::string(70'000, 'w'));
    }

    // Runs `command` in this test's folder; standard error is folded into the output.
    test_support::ShellRun run(const std::string& command) {
        return test_support::run_shell_command("cd " + shell_quote(tmp_.path().string()) + " && " + command +
                                               " 2>&1 </dev/null");
    }

    // The arguments are passed to the shell as written, so it splits them at spaces and their
    // relative paths start at the test's folder.
    test_support::ShellRun publish(const std::string& arguments) {
        return run(shell_quote(QUORVIN_PUBLISH_PATH) + " " + arguments);
    }

    // value() throws when the key does not parse, which ends the test instead of letting it go on
    // with an unusable key.
    downloader::MinisignPublicKey public_key(const std::string& name) {
        return downloader::parse_minisign_public_key(read_file(tmp_ / name)).value();
    }

    test_support::TempDir tmp_;
};

TEST_F(PublishSigned, SignaturesVerifyWithTheLauncherAndMinisignAndNameThePublication) {
    // comment is the expected trusted comment without its expiry part, which depends on the time
    // of the run and is checked separately.
    struct Case {
        const char* label;
        std::string arguments;
        fs::path document;
        std::string comment;
        std::optional<int> expires_in_days;
    };
    // The rows run in order and share their output folders. The second client row gives no
    // --version and expects 8, the number after the 7 that the first row published.
    const Case cases[] = {
        {"client", "client client cdn/client --version 7 --secret-key content.sec --platform windows --json",
         "cdn/client/manifest.json", "quorvin-client 7 windows", std::nullopt},
        {"client with expiry",
         "client client cdn/client --secret-key content.sec --platform macos --expires-in 30 --json",
         "cdn/client/manifest.json", "quorvin-client 8 macos", 30},
        {"hdmap", "hdmap hdmap cdn/hdmap --rev 2024-06.1 --secret-key content.sec", "cdn/hdmap/latest.json",
         "quorvin-hdmap 2024-06.1", std::nullopt},
        {"hdmap with expiry", "hdmap hdmap cdn/hdmap --rev r2 --secret-key content.sec --expires-in 1",
         "cdn/hdmap/latest.json", "quorvin-hdmap r2", 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        // The tool reads the clock somewhere between these two readings, so the expiry can only be
        // bounded. For 30 days it must lie from before + 2592000 to after + 2592000.
        const std::int64_t before = unix_now();
        const auto published = publish(row.arguments);
        const std::int64_t after = unix_now();
        ASSERT_EQ(published.status, 0) << published.out;
        const std::string document = read_file(tmp_ / row.document);
        fs::path signature_path = tmp_ / row.document;
        // += appends to the file name without a separator, giving manifest.json.minisig; /= would
        // have made it a file inside a folder.
        signature_path += ".minisig";
        const std::string signature_file = read_file(signature_path);

        auto signature = downloader::parse_minisign_signature(signature_file);
        ASSERT_TRUE(signature) << signature.error();
        // The launcher's check runs over the document exactly as read from disk, not over parsed
        // and rewritten JSON, so even a change in spacing would count.
        EXPECT_TRUE(downloader::verify_minisign(public_key("content.pub"), *signature, document));
        std::string comment = signature->trusted_comment;
        if (row.expires_in_days) {
            const std::string marker = " expires=";
            const auto at = comment.find(marker);
            ASSERT_NE(at, std::string::npos) << comment;
            const std::int64_t expires = std::stoll(comment.substr(at + marker.size()));
            EXPECT_GE(expires, before + *row.expires_in_days * 86400) << comment;
            EXPECT_LE(expires, after + *row.expires_in_days * 86400) << comment;
            // stoll stops at the first character that is not a digit. Writing the number out again
            // and comparing it with the rest of the comment shows that nothing follows it.
            EXPECT_EQ(comment.substr(at + marker.size()), std::to_string(expires)) << comment;
            // Cuts the expiry off, so that "quorvin-client 8 macos expires=N" is compared as
            // "quorvin-client 8 macos".
            comment.resize(at);
        }
        // A row without an expiry compares its whole comment here, so an expiry that nobody asked
        // for would fail the test.
        EXPECT_EQ(comment, row.comment);

        // The real tool agrees; -H accepts only the prehashed form.
        const auto checked = run("minisign -V -H -p content.pub -m " + row.document.string());
        EXPECT_EQ(checked.status, 0) << checked.out;
        EXPECT_NE(checked.out.find("Trusted comment: " + signature->trusted_comment + "\n"),
                  std::string::npos)
            << checked.out;

        // Another key, and one byte of the document changed, are both refused.
        EXPECT_FALSE(downloader::verify_minisign(public_key("other.pub"), *signature, document));
        std::string changed = document;
        // The searched text is 8 characters long, so this is the first digit of a size. Flipping
        // its lowest bit gives a neighbouring digit, 9 becoming 8 for instance, and the document
        // keeps its length.
        changed[changed.find("\"size\": ") + 8] ^= 1;
        EXPECT_FALSE(downloader::verify_minisign(public_key("content.pub"), *signature, changed));

        // The client rows pass --json and the map rows do not, so the signature is looked for in a
        // JSON member or in a printed line accordingly.
        if (row.document.filename() == "manifest.json") {
            const auto json = nlohmann::json::parse(published.out);
            EXPECT_EQ(json["signature"]["file"], "cdn/client/manifest.json.minisig");
            EXPECT_EQ(json["signature"]["trusted_comment"], signature->trusted_comment);
        } else {
            EXPECT_NE(published.out.find("signed \"" + signature->trusted_comment +
                                         "\": cdn/hdmap/latest.json.minisig\n"),
                      std::string::npos)
                << published.out;
        }
    }
}

// Every digest the signed documents state is the file's own, computed by other tools.
TEST_F(PublishSigned, StatedSha256DigestsAreThoseOfThePublishedBytes) {
    ASSERT_EQ(publish("client client cdn/client --secret-key content.sec --platform linux").status, 0);
    ASSERT_EQ(publish("hdmap hdmap cdn/hdmap --rev r1 --secret-key content.sec").status, 0);
    // sha256sum prints 64 hex digits before the file name. If it fails, its error text is cut the
    // same way and cannot match a digest.
    const auto sha256 = [&](const fs::path& path) {
        return run("sha256sum " + shell_quote(path.string())).out.substr(0, 64);
    };
    const auto manifest = nlohmann::json::parse(read_file(tmp_ / "cdn/client/manifest.json"));
    // The exact count also keeps the loop below from passing on an empty list.
    ASSERT_EQ(manifest["files"].size(), 2u);
    // The digests are compared with the source files in client, since the published copies exist
    // only inside the archive.
    for (const auto& [path, entry] : manifest["files"].items())
        EXPECT_EQ(entry["sha256"].get<std::string>(), sha256(tmp_ / "client" / path)) << path;
    EXPECT_EQ(manifest["archive"]["sha256"].get<std::string>(), sha256(tmp_ / "cdn/client/client.zip"));
    // Written right after the MD5 it stands beside.
    std::vector<std::string> archive_keys;
    // nlohmann::json sorts the keys of an object, so the order in the file is visible only through
    // ordered_json.
    const auto ordered = nlohmann::ordered_json::parse(read_file(tmp_ / "cdn/client/manifest.json"));
    for (const auto& [key, value] : ordered["archive"].items()) archive_keys.push_back(key);
    EXPECT_EQ(archive_keys, (std::vector<std::string>{"name", "size", "hash", "sha256"}));
    const auto latest = nlohmann::json::parse(read_file(tmp_ / "cdn/hdmap/latest.json"));
    EXPECT_EQ(latest["files"]["world.otbm"]["sha256"].get<std::string>(),
              sha256(tmp_ / "cdn/hdmap/r1/world.otbm"));
}

// A publication without a key removes the signature of the one before: it would not cover the new document,
// and a launcher holding content keys must see an unsigned manifest as unsigned.
TEST_F(PublishSigned, UnsignedRepublicationRemovesTheEarlierSignature) {
    ASSERT_EQ(publish("client client cdn/client --secret-key content.sec --platform linux").status, 0);
    ASSERT_EQ(publish("hdmap hdmap cdn/hdmap --rev r1 --secret-key content.sec").status, 0);
    // Both signatures must exist first; otherwise their absence at the end would prove nothing.
    ASSERT_TRUE(fs::exists(tmp_ / "cdn/client/manifest.json.minisig"));
    ASSERT_TRUE(fs::exists(tmp_ / "cdn/hdmap/latest.json.minisig"));

    // The client files are unchanged and only the key is left out. The version still moves from 1
    // to 2, which the last check uses to show that the manifest was written anew.
    const auto client = publish("client client cdn/client --json");
    ASSERT_EQ(client.status, 0) << client.out;
    // The member has to be absent altogether, not present with a null value.
    EXPECT_FALSE(nlohmann::json::parse(client.out).contains("signature"));
    ASSERT_EQ(publish("hdmap hdmap cdn/hdmap --rev r2").status, 0);
    EXPECT_FALSE(fs::exists(tmp_ / "cdn/client/manifest.json.minisig"));
    EXPECT_FALSE(fs::exists(tmp_ / "cdn/hdmap/latest.json.minisig"));
    EXPECT_EQ(nlohmann::json::parse(read_file(tmp_ / "cdn/client/manifest.json"))["version"], 2);
}

}  // namespace
