// Publishing a launcher build: keys of the real minisign tool sign it, `minisign -V` accepts our signature,
// and the self-updater installs what the published feed offers.
#include "publisher/publish_launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "http_test_server.h"
#include "downloader/signing/minisign.h"
#include "shell/self_updater.h"
#include "shell_command.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::shell_quote;

// Google Test constructs the fixture anew for each test, so every test works with its own tmp_,
// key pair and build.
class PublishLauncher : public testing::Test {
  protected:
    // A skip or a failed assertion here also keeps the test body from running, so the bodies can
    // rely on the key pair being present.
    void SetUp() override {
        if (test_support::run_shell_command("command -v minisign").status != 0)
            GTEST_SKIP() << "minisign is not installed";
        // -W creates the secret key without a password, which the publisher needs: it refuses a
        // protected key, as the last test shows.
        ASSERT_EQ(run("minisign -G -W -p release.pub -s release.sec"), 0);
        test_support::write_file(tmp_ / "build/quorvin-launcher", kBuild);
    }

    // Returns the exit status alone and discards the output. The command reaches the shell
    // unquoted, so its relative paths resolve in the test's folder, and input from /dev/null means
    // a prompt cannot hang the test.
    int run(const std::string& command) {
        return test_support::run_shell_command("cd " + shell_quote(tmp_.path().string()) + " && " + command +
                                               " >/dev/null 2>&1 </dev/null")
            .status;
    }

    // Options that publishing accepts as they are. The updater test replaces the URL with one on
    // its loopback server, and the refusal cases start from the default set.
    publisher::LauncherOptions options(
        const std::string& url = "https://cdn.example/l/2.1.0/quorvin-launcher") {
        return {.version = "2.1.0", .url = url, .secret_key = tmp_ / "release.sec", .notes = "Faster start"};
    }

    // The literal is split because a hex escape takes every hex digit after it, so the E of ELF
    // would be read as part of \x7f. The whole build is 1 + 23 + 100000 = 100024 bytes.
    const std::string kBuild = std::string(
                                   "\x7f"
                                   "ELF new launcher build\n") +
                               std::string(100000, 'b');
    test_support::TempDir tmp_;
};

}  // namespace

TEST_F(PublishLauncher, MinisignVerifiesTheSignatureAndTheFeedCarriesIt) {
    // This test goes through the command-line tool rather than the library call, so option parsing
    // and the printed summary are covered too. Standard error is folded in, to show the reason if
    // the tool fails.
    const auto run_tool = test_support::run_shell_command(
        "cd " + shell_quote(tmp_.path().string()) + " && " + shell_quote(QUORVIN_PUBLISH_PATH) +
        " launcher build/quorvin-launcher out --version 2.1.0 --url https://cdn.example/l/quorvin-launcher"
        " --secret-key release.sec --notes 'Faster start' 2>&1");
    ASSERT_EQ(run_tool.status, 0) << run_tool.out;
    EXPECT_TRUE(run_tool.out.starts_with("launcher signed \"quorvin-launcher 2.1.0 linux\": "))
        << run_tool.out;

    // -x names the signature explicitly, because it lies in out and not beside the signed file,
    // where minisign looks by default.
    EXPECT_EQ(run("minisign -V -p release.pub -m build/quorvin-launcher -x out/quorvin-launcher.minisig"), 0);
    auto check = test_support::run_shell_command(
        "cd " + shell_quote(tmp_.path().string()) +
        " && minisign -V -p release.pub -m build/quorvin-launcher -x out/quorvin-launcher.minisig 2>&1");
    EXPECT_NE(check.out.find("Trusted comment: quorvin-launcher 2.1.0 linux"), std::string::npos)
        << check.out;
    // A single appended byte must break verification, which shows that the check above did not
    // pass for just any content.
    test_support::write_file(tmp_ / "tampered", kBuild + "x");
    EXPECT_NE(run("minisign -V -p release.pub -m tampered -x out/quorvin-launcher.minisig"), 0);

    auto feed = nlohmann::json::parse(test_support::read_file(tmp_ / "out/latest.json"));
    EXPECT_EQ(feed["version"], "2.1.0");
    EXPECT_EQ(feed["url"], "https://cdn.example/l/quorvin-launcher");
    EXPECT_EQ(feed["notes"], "Faster start");
    EXPECT_TRUE(feed["pub_date"].get<std::string>().ends_with("Z"));
    // The feed carries the complete signature file in base64, comments included, not just the
    // signature bytes. A field that does not decode becomes an empty string and fails the
    // comparison.
    EXPECT_EQ(downloader::base64_decode(feed["signature"].get<std::string>()).value_or(""),
              test_support::read_file(tmp_ / "out/quorvin-launcher.minisig"));
}

TEST_F(PublishLauncher, TheSelfUpdaterInstallsWhatWasPublished) {
    // The server has to exist before publishing, since its address goes into the feed as the
    // download URL.
    test_support::HttpTestServer server;
    auto published = publisher::publish_launcher(tmp_ / "build/quorvin-launcher", tmp_ / "out",
                                                 options(server.url("/l/2.1.0/quorvin-launcher")));
    ASSERT_TRUE(published) << published.error();
    server.set_route("/l/2.1.0/quorvin-launcher", {200, kBuild});
    // The feed is served from the path publish_launcher returned, so the updater reads exactly the
    // bytes that were written.
    server.set_route("/l/linux/latest.json", {200, test_support::read_file(published->feed)});

    auto executable = tmp_ / "installed/quorvin-launcher";
    test_support::write_file(executable, "old");
    ::chmod(executable.c_str(), 0755);
    auto http = downloader::HttpClient::create();
    ASSERT_TRUE(http);
    // The updater has to replace {{target}} with linux to reach the route set above. It takes the
    // whole public key file in base64, and its own version 2.0.1 is lower than the published
    // 2.1.0, so an update is due.
    shell::SelfUpdater updater({server.url("/l/{{target}}/latest.json"),
                                downloader::base64_encode(test_support::read_file(tmp_ / "release.pub")), "2.0.1"},
                               *http, executable);
    auto found = updater.check();
    // Two levels are checked: found is empty when the check itself failed, and *found is empty
    // when the check worked but offered no update.
    ASSERT_TRUE(found && *found) << (found ? "no update" : found.error());
    EXPECT_EQ((*found)->body, "Faster start");
    auto verified = updater.download(**found, {});
    ASSERT_TRUE(verified) << verified.error();
    // install takes what download returned, so the order is check, download, install. The old
    // executable must then hold the published build byte for byte.
    ASSERT_TRUE(updater.install(*verified));
    EXPECT_EQ(test_support::read_file(executable), kBuild);
}

TEST_F(PublishLauncher, RefusesBadOptionsAndKeysItCannotUse) {
    // A password-protected key: minisign marks it with "Sc" where an unencrypted key has two zero bytes.
    auto lines = test_support::read_file(tmp_ / "release.sec");
    // The key is on the second line of the file, after the comment line; the two cuts leave it
    // without its newline, ready for decoding.
    auto key_line = lines.substr(lines.find('\n') + 1);
    key_line = key_line.substr(0, key_line.find('\n'));
    auto raw = downloader::base64_decode(key_line).value();
    auto encrypted = raw;
    encrypted.replace(2, 2, "Sc");
    test_support::write_file(tmp_ / "encrypted.sec",
                             "untrusted comment: x\n" + downloader::base64_encode(encrypted) + "\n");
    auto damaged = raw;
    // Flipping one bit keeps the length and the base64 valid, so only a check of the key's content
    // can notice the damage.
    damaged[62] = static_cast<char>(damaged[62] ^ 1);
    test_support::write_file(tmp_ / "damaged.sec",
                             "untrusted comment: x\n" + downloader::base64_encode(damaged) + "\n");
    test_support::write_file(tmp_ / "public-as-secret.sec", test_support::read_file(tmp_ / "release.pub"));

    // One refusal: expected is a fragment that the error message must contain, not the whole
    // message.
    struct Case {
        const char* name;
        publisher::LauncherOptions options;
        fs::path executable;
        const char* expected;
    };
    // Changes a fresh copy of the valid options, so each case has a single reason to be refused
    // and no change carries over to the next.
    auto with = [&](auto change) {
        auto o = options();
        change(o);
        return o;
    };
    const fs::path build = tmp_ / "build/quorvin-launcher";
    const Case cases[] = {
        {"version with v", with([](auto& o) { o.version = "v2.1.0"; }), build, "Invalid version \"v2.1.0\""},
        {"not a version", with([](auto& o) { o.version = "2.1"; }), build, "Invalid version \"2.1\""},
        {"unknown target", with([](auto& o) { o.target = "linux x"; }), build, "Invalid target \"linux x\""},
        {"not a URL", with([](auto& o) { o.url = "file:///etc/passwd"; }), build, "Invalid download URL"},
        {"encrypted key", with([&](auto& o) { o.secret_key = tmp_ / "encrypted.sec"; }), build,
         "protected by a password"},
        {"damaged key", with([&](auto& o) { o.secret_key = tmp_ / "damaged.sec"; }), build,
         "the key is damaged"},
        {"public key given", with([&](auto& o) { o.secret_key = tmp_ / "public-as-secret.sec"; }), build,
         "not an Ed25519 minisign secret key"},
        {"missing key", with([&](auto& o) { o.secret_key = tmp_ / "none.sec"; }), build, "none.sec"},
        {"missing executable", options(), tmp_ / "build/missing", "build/missing: not a regular file"},
        {"folder as executable", options(), tmp_ / "build", "not a regular file"},
    };
    // All cases share the output folder refused, which must not even be created: a refusal has to
    // come before the first write.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto published = publisher::publish_launcher(c.executable, tmp_ / "refused", c.options);
        ASSERT_FALSE(published);
        EXPECT_NE(published.error().find(c.expected), std::string::npos) << published.error();
        EXPECT_FALSE(fs::exists(tmp_ / "refused"));
    }
}
