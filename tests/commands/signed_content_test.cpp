// A launcher configured with content keys against a hostile CDN: whatever the bucket serves, nothing the
// publisher did not sign is installed, and a refused run leaves the install as it was.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <future>
#include <mutex>

#include "../downloader/published_client.h"
#include "../shell/minisign_fixture.h"
#include "commands/config/config.h"
#include "commands/download/content_keys.h"
#include "commands/download/last_verified_manifest.h"
#include "configure_once.h"
#include "downloader/signing/minisign.h"
#include "http_test_server.h"
#include "lib/command_router.h"
#include "platform/folders.h"
#include "platform/platform_key.h"
#include "recorded_answer.h"
#include "scoped_env.h"
#include "tree_snapshot.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::HttpTestServer;
using test_support::TestResponse;

// The server starts on first use and lives until the process ends. The configuration names its
// address once for the whole suite, so the tests must share this one, and a route set by one test
// stays until it is set again.
HttpTestServer& cdn() {
    static HttpTestServer server;
    return server;
}

// The configuration lists this key once, so a new key on each call would make signatures that no
// longer match it.
const shell_test::TestKey& publisher_key() {
    static const shell_test::TestKey key = shell_test::make_test_key();
    return key;
}

// The key line of a public-key file: what "CONTENT_PUBLIC_KEYS" lists.
std::string key_line(const shell_test::TestKey& key) {
    std::string file = shell_test::public_key_file(key);
    // The key file is a comment line followed by the key line. With the lines "note" and "KEY",
    // the first line break is at 4, so start is 5; the next break is at 8, and the 3 characters
    // between are the key. Without a closing break the cut runs to the end of the text.
    auto start = file.find('\n') + 1;
    return file.substr(start, file.find('\n', start) - start);
}

std::string sha256_of(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        // The high half of the byte comes first: 0xa3 gives 10 and then 3, written "a3".
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
    return text;
}

// The manifest of `published` as the publisher writes it with SHA-256 digests.
std::string manifest_with_sha256(const test_support::PublishedClient& published, std::uint32_t version) {
    // Keys keep the order in which they are added, so the same input gives the same bytes each
    // time. The tests rely on this: signatures cover the bytes, and the stored record is compared
    // with a manifest built anew.
    ordered_json files = ordered_json::object();
    for (const auto& [path, entry] : published.manifest.files) {
        files[path] = {
            {"size", entry.size}, {"hash", entry.hash}, {"sha256", sha256_of(published.files.at(path))}};
    }
    // dump() without arguments writes no spaces or line breaks between the parts. Tests that look
    // for "size": or "version":1 in the text depend on that.
    return ordered_json{{"version", version},
                        {"files", files},
                        {"archive",
                         {{"name", published.manifest.archive.name},
                          {"size", published.manifest.archive.size},
                          {"hash", published.manifest.archive.hash},
                          {"sha256", sha256_of(published.archive_bytes())}}}}
        .dump();
}

// The comment is judged along with the signature. "quorvin-client 2 linux expires=4102444800"
// states the kind of manifest, its version, the platform and an expiry in seconds since 1970; the
// one for an HD map index names its revision instead.
std::string sign(const std::string& document, const std::string& comment,
                 const shell_test::TestKey& key = publisher_key()) {
    return shell_test::sign_file(key, document, true, comment);
}

using Answer = test_support::RecordedAnswer;

class SignedContent : public testing::Test {
  protected:
    // Runs once, before the first test of the suite. Building the configuration starts the server
    // and makes the key, since the address and the key line go into it.
    static void SetUpTestSuite() {
        commands_test::configure_once(
            ordered_json{{"S3_CDN_URL", {{"linux", cdn().url("/client")}}},
                         {"HDMAP_CDN_URL", cdn().url("/hdmap")},
                         {"CLIENTS", {{"linux", {{"OpenGL", "orvik_signed_test"}}}}},
                         {"CONTENT_PUBLIC_KEYS", {key_line(publisher_key())}}},
            [] { commands::download::install_content_trust(); });
    }

    void SetUp() override {
        // Both versions list the same paths, and data/a.dat has 5000 bytes in each, so for that
        // file only the digest tells them apart.
        v1_ = test_support::publish_client(root_ / "cdn1",
                                           {{"orvik", "client v1"}, {"data/a.dat", std::string(5000, 'a')}});
        v2_ = test_support::publish_client(
            root_ / "cdn2", {{"orvik", "client v2 (evil?)"}, {"data/a.dat", std::string(5000, 'b')}});
        serve(v1_, manifest_with_sha256(v1_, 1), "quorvin-client 1 linux");
        // The server keeps its routes between tests, so the HD map is taken away again for each
        // one. A client run still succeeds without it.
        cdn().set_route("/hdmap/latest.json", TestResponse{.status = 404});
        cdn().set_route("/hdmap/latest.json.minisig", TestResponse{.status = 404});
    }

    // Sets manifest, signature and archive together so that they fit each other. No comment means
    // no signature: its route then answers 404, which is how an unsigned manifest looks to the
    // launcher.
    void serve(const test_support::PublishedClient& published, const std::string& manifest,
               const std::optional<std::string>& comment, const shell_test::TestKey& key = publisher_key()) {
        cdn().set_route("/client/manifest.json", TestResponse{.body = manifest});
        if (comment) {
            cdn().set_route("/client/manifest.json.minisig",
                            TestResponse{.body = sign(manifest, *comment, key)});
        } else {
            cdn().set_route("/client/manifest.json.minisig", TestResponse{.status = 404});
        }
        cdn().set_route("/client/client.zip", TestResponse{.body = published.archive_bytes()});
    }

    // Waits until the command is answered and returns whether it succeeded, with its value or its
    // error text. The future is taken before the router gets the answer, and the answer is shared
    // so that it can outlive the call to handle.
    std::pair<bool, ordered_json> call(std::string_view command) {
        auto answer = std::make_shared<Answer>();
        auto future = answer->future();
        EXPECT_TRUE(router_.handle(command, ordered_json::object(), answer)) << command;
        return future.get();
    }

    // The order of these members matters. The folder exists before the variables that point into
    // it, and those are set before the router is made. Destruction goes the other way, so the
    // router is gone before the environment is restored and the folder removed.
    test_support::TempDir root_;
    test_support::ScopedEnv home_{"HOME", (root_ / "home").c_str()};
    test_support::ScopedEnv data_{"XDG_DATA_HOME", (root_ / "share").c_str()};
    const fs::path install_ = root_ / "share/Quorvin/orvik";
    test_support::PublishedClient v1_;
    test_support::PublishedClient v2_;
    test_support::RecordingSink events_;
    launcher_lib::CommandRouter router_{events_};
};

TEST_F(SignedContent, ASignedClientInstallsAndIsStoredWithItsSignature) {
    ASSERT_EQ(call("start_download"), std::make_pair(true, ordered_json(nullptr)));
    EXPECT_EQ(test_support::read_file(install_ / "orvik"), "client v1");
    auto data_dir = platform::launcher_data_dir();
    ASSERT_TRUE(data_dir);
    // Compared byte for byte: the signature covers the exact text served, so a record written out
    // in another form could not be verified against it later.
    EXPECT_EQ(test_support::read_file(*data_dir / commands::download::kLastVerifiedManifestName),
              manifest_with_sha256(v1_, 1));
    EXPECT_TRUE(fs::is_regular_file(*data_dir / "last_verified_manifest.json.minisig"));
    EXPECT_EQ(call("check_installed_client"), std::make_pair(true, ordered_json(true)));

    // A newer signed version installs over it.
    serve(v2_, manifest_with_sha256(v2_, 2), "quorvin-client 2 linux expires=4102444800");
    // The expiry 4102444800 is the start of the year 2100 in UTC, so the signature is still in
    // force, and version 2 is above the verified version 1.
    ASSERT_EQ(call("start_download"), std::make_pair(true, ordered_json(nullptr)));
    EXPECT_EQ(test_support::read_file(install_ / "orvik"), "client v2 (evil?)");
}

// Each case serves version 2 (or a stand-in for it) in a way the publisher never signed, over a verified
// version 1: the run fails with the reason, no archive byte is fetched and the install is untouched.
TEST_F(SignedContent, AHostileCdnChangesNothing) {
    ASSERT_EQ(call("start_download"), std::make_pair(true, ordered_json(nullptr)));
    const auto installed = test_support::snapshot_tree(install_);
    const std::string v2 = manifest_with_sha256(v2_, 2);
    std::string tampered = v2;
    // The searched text has 7 characters, so this hits the first digit of the first file size. The
    // sizes are 5000 and 17, so the digit changes whichever comes first, and the text stays valid
    // JSON of the same length: the signature is what shows the change.
    tampered[tampered.find("\"size\":") + 7] = '4';
    const auto stranger = shell_test::make_test_key();
    ordered_json no_sha256 = ordered_json::parse(v2);
    // The manifest is signed after this digest is taken out, so its signature holds and the
    // refusal must come from the missing digest.
    no_sha256["files"]["orvik"].erase("sha256");

    struct Case {
        const char* name;
        std::string manifest;
        // The document the signature covers (the manifest itself unless a case swaps them).
        std::optional<std::string> signed_document;
        std::optional<std::string> comment;
        const shell_test::TestKey* key;
        std::string reason;
    };
    // Only some cases break the signature. Those with an older version, another version or
    // platform in the comment, a past expiry or the HD map's kind are properly signed with the
    // publisher's key, so they must be refused for what the signed texts say.
    const Case cases[] = {
        {"a tampered byte", tampered, v2, "quorvin-client 2 linux", &publisher_key(),
         "the signature does not match the manifest"},
        {"an unsigned manifest", v2, std::nullopt, std::nullopt, &publisher_key(),
         "the manifest is not signed"},
        {"another key", v2, v2, "quorvin-client 2 linux", &stranger,
         "the manifest is signed by an unknown key"},
        {"an old signature beside a new manifest", v2, manifest_with_sha256(v1_, 1), "quorvin-client 1 linux",
         &publisher_key(), "the signature does not match the manifest"},
        {"an older signed version", manifest_with_sha256(v2_, 0), std::nullopt, "quorvin-client 0 linux",
         &publisher_key(),
         "the manifest's version 0 is older than version 1, which this install already verified"},
        {"a comment for another version", v2, std::nullopt, "quorvin-client 3 linux", &publisher_key(),
         "the signature is for version 3, but the manifest states version 2"},
        {"another platform", v2, std::nullopt, "quorvin-client 2 windows", &publisher_key(),
         "the manifest is signed for windows, but this launcher runs on linux"},
        {"an expired signature", v2, std::nullopt, "quorvin-client 2 linux expires=1700000000",
         &publisher_key(), "the signature expired on 2023-11-14 22:13 UTC"},
        {"a signed manifest without SHA-256", no_sha256.dump(), std::nullopt, "quorvin-client 2 linux",
         &publisher_key(), "the manifest states no SHA-256 for orvik"},
        {"an HD map signature in place of the client's", v2, std::nullopt, "quorvin-hdmap 2",
         &publisher_key(), "the signature is for quorvin-hdmap, not for a client manifest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cdn().set_route("/client/manifest.json", TestResponse{.body = c.manifest});
        if (c.comment) {
            cdn().set_route(
                "/client/manifest.json.minisig",
                TestResponse{.body = sign(c.signed_document.value_or(c.manifest), *c.comment, *c.key)});
        } else {
            cdn().set_route("/client/manifest.json.minisig", TestResponse{.status = 404});
        }
        // The archive served is the real one for version 2, so a run that wrongly went on could
        // install it, and the comparison of the tree below would show that.
        cdn().set_route("/client/client.zip", TestResponse{.body = v2_.archive_bytes()});
        // The count includes the requests of earlier runs, so it is taken just before this run and
        // compared just after.
        const std::size_t archive_requests = cdn().request_count("/client/client.zip");
        events_.clear();

        EXPECT_EQ(call("start_download"),
                  std::make_pair(false, ordered_json("Failed to verify manifest: " + c.reason)));
        // Only the announcement that the installed client is still the verified one: no progress of a run.
        auto events = events_.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first, "install-verified");
        EXPECT_EQ(cdn().request_count("/client/client.zip"), archive_requests);
        EXPECT_EQ(test_support::snapshot_tree(install_), installed);
        // The verified install stays playable offline.
        EXPECT_EQ(call("check_installed_client"), std::make_pair(true, ordered_json(true)));
    }
}

// The very bytes this install verified, served again under a new signature: the launch takes the records it
// already read, yet the new signature is what counts, verified and stored, or refused with its reason, and
// the install is still compared with them.
TEST_F(SignedContent, TheVerifiedBytesServedAgainAreJudgedByTheirNewSignature) {
    ASSERT_EQ(call("start_download"), std::make_pair(true, ordered_json(nullptr)));
    auto data_dir = platform::launcher_data_dir();
    ASSERT_TRUE(data_dir);
    const fs::path stored_signature = *data_dir / "last_verified_manifest.json.minisig";
    const std::string v1 = manifest_with_sha256(v1_, 1);
    struct Case {
        const char* name;
        std::string comment;
        std::optional<std::string> error;
    };
    // The order matters: the two refused signatures come first and must leave the stored one
    // alone. The accepted one comes last, so it is still being served when the damaged install is
    // mended at the end.
    const Case cases[] = {
        {"expired", "quorvin-client 1 linux expires=1700000000",
         "Failed to verify manifest: the signature expired on 2023-11-14 22:13 UTC"},
        {"for another platform", "quorvin-client 1 windows",
         "Failed to verify manifest: the manifest is signed for windows, but this launcher runs on linux"},
        {"re-signed", "quorvin-client 1 linux expires=4102444800", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string signature = sign(v1, c.comment);
        cdn().set_route("/client/manifest.json.minisig", TestResponse{.body = signature});
        const std::string signature_before = test_support::read_file(stored_signature);
        auto answer = call("start_download");
        if (c.error) {
            EXPECT_EQ(answer, std::make_pair(false, ordered_json(*c.error)));
            EXPECT_EQ(test_support::read_file(stored_signature), signature_before);
        } else {
            EXPECT_EQ(answer, std::make_pair(true, ordered_json(nullptr)));
            EXPECT_EQ(test_support::read_file(stored_signature), signature);
        }
        EXPECT_EQ(test_support::read_file(install_ / "orvik"), "client v1");
    }
    // The same records over a damaged install: the damage is found and mended.
    test_support::write_file(install_ / "orvik", "damaged!!");
    // "damaged!!" has 9 bytes like "client v1", so the size does not show the damage.
    ASSERT_EQ(call("start_download"), std::make_pair(true, ordered_json(nullptr)));
    EXPECT_EQ(test_support::read_file(install_ / "orvik"), "client v1");
}

// The publisher signed SHA-256 digests, and the CDN serves bytes whose MD5 still matches while their SHA-256
// does not (what an MD5 collision gives): the run fails on the SHA-256 and the install stays as it was.
TEST_F(SignedContent, BytesMatchingOnlyTheMd5AreNotInstalled) {
    ASSERT_EQ(call("start_download"), std::make_pair(true, ordered_json(nullptr)));
    const auto installed = test_support::snapshot_tree(install_);
    ordered_json manifest = ordered_json::parse(manifest_with_sha256(v2_, 2));
    // Only the archive's SHA-256 is replaced, and before signing. The signature, the size and the
    // MD5 all fit what is served, so this digest alone can stop the run, once the archive's bytes
    // are there to be hashed.
    manifest["archive"]["sha256"] = sha256_of("not the archive");
    serve(v2_, manifest.dump(), "quorvin-client 2 linux");

    auto [ok, answer] = call("start_download");
    EXPECT_FALSE(ok);
    EXPECT_NE(answer.dump().find("Archive SHA-256 mismatch"), std::string::npos) << answer.dump();
    EXPECT_EQ(test_support::snapshot_tree(install_), installed);
    EXPECT_EQ(test_support::read_file(install_ / "orvik"), "client v1");
}

// The stored copy counts only while its signature verifies: edited on disk, the install is no longer taken
// as verified, and it sets no version floor.
TEST_F(SignedContent, ATamperedStoredManifestIsNotTrusted) {
    ASSERT_EQ(call("start_download"), std::make_pair(true, ordered_json(nullptr)));
    auto data_dir = platform::launcher_data_dir();
    ASSERT_TRUE(data_dir);
    const fs::path stored = *data_dir / commands::download::kLastVerifiedManifestName;
    std::string text = test_support::read_file(stored);
    // The replaced text has 11 characters, and its first match is the manifest's own version,
    // which is written first. A version 9 that still counted would put the floor above the version
    // 1 being served.
    text.replace(text.find("\"version\":1"), 11, "\"version\":9");
    test_support::write_file(stored, text);

    // A record that does not verify gives a successful answer of false here, while reading it
    // directly below gives an error with the reason.
    EXPECT_EQ(call("check_installed_client"), std::make_pair(true, ordered_json(false)));
    auto record = commands::download::read_last_verified_manifest(*data_dir);
    ASSERT_FALSE(record);
    EXPECT_NE(record.error().find("the signature does not match the stored manifest"), std::string::npos)
        << record.error();
}

// The HD map is applied only under a signed "latest.json": an unsigned index, or one whose file was swapped,
// never reaches the map folder. The client run itself still succeeds.
TEST_F(SignedContent, AnHdmapUnderAnUnsignedOrSwappedIndexIsNotApplied) {
    const std::string map_bytes = "the real map";
    ordered_json index{{"rev", "r7"},
                       {"files",
                        {{"world.otbm",
                          {{"size", map_bytes.size()},
                           {"hash", test_support::md5_of(map_bytes)},
                           {"sha256", sha256_of(map_bytes)}}}}}};
    const std::string swapped = "the evil map";
    ordered_json swapped_index = index;
    // These values are right for the swapped bytes, so size and digest checks would pass. The
    // missing or mismatched signature is what must keep the file out.
    swapped_index["files"]["world.otbm"] = {
        {"size", swapped.size()}, {"hash", test_support::md5_of(swapped)}, {"sha256", sha256_of(swapped)}};

    struct Case {
        const char* name;
        std::string index;
        std::optional<std::string> signed_index;
    };
    const Case cases[] = {
        {"unsigned index", swapped_index.dump(), std::nullopt},
        {"a file swapped under the signed index", swapped_index.dump(), index.dump()},
    };
    const fs::path map_file = install_ / "data/hdmap/world.otbm";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cdn().set_route("/hdmap/latest.json", TestResponse{.body = c.index});
        cdn().set_route("/hdmap/latest.json.minisig",
                        c.signed_index ? TestResponse{.body = sign(*c.signed_index, "quorvin-hdmap r7")}
                                       : TestResponse{.status = 404});
        cdn().set_route("/hdmap/r7/world.otbm", TestResponse{.body = swapped});
        // A refused map does not fail the run: the client's own manifest is signed, so the command
        // still answers with success.
        EXPECT_EQ(call("start_download"), std::make_pair(true, ordered_json(nullptr)));
        EXPECT_FALSE(fs::exists(map_file));
    }

    // The last run shows that the setup works: with the index signed as it is served and the
    // matching bytes, the same routes put the map in place. Its absence after the earlier runs was
    // thus due to the index's signature.
    cdn().set_route("/hdmap/latest.json", TestResponse{.body = index.dump()});
    cdn().set_route("/hdmap/latest.json.minisig",
                    TestResponse{.body = sign(index.dump(), "quorvin-hdmap r7")});
    cdn().set_route("/hdmap/r7/world.otbm", TestResponse{.body = map_bytes});
    EXPECT_EQ(call("start_download"), std::make_pair(true, ordered_json(nullptr)));
    EXPECT_EQ(test_support::read_file(map_file), map_bytes);
}

}  // namespace
