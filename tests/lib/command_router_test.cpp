// The command handler: which names it takes, argument errors, and that every answer arrives exactly once.
#include "lib/command_router.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "commands/config/config.h"
#include "commands/download/http_client_slot.h"
#include "platform/platform_key.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

using nlohmann::ordered_json;

// Drives the command router by name and JSON arguments and compares its answers with exact texts.
// A recording responder goes in with each invocation, holds the first answer in a promise and
// counts later ones, so a test can block for the result and still notice a second answer. The
// fixture's helper joins these steps: hand over, wait for the answer, let the router go idle,
// check the count. Platform, configuration and download limit are shared by the whole process, so
// the tests set the platform first and put the limit back to 0 after changing it.
class RecordingResponder final : public launcher_lib::Responder {
  public:
    void resolve(const ordered_json& value) override { settle(true, value); }
    void reject(const ordered_json& error) override { settle(false, error); }
    // Blocks until the first answer arrives. Call it once per responder, since get() on a
    // std::future leaves the future without a state.
    std::pair<bool, ordered_json> wait() { return future_.get(); }
    int answers() const { return answers_; }

  private:
    void settle(bool ok, const ordered_json& value) {
        std::lock_guard lock(mutex_);
        // Only the first answer goes into the promise, because a second set_value would throw.
        // Later answers still raise the count, which is how a test sees them.
        if (++answers_ == 1) promise_.set_value({ok, value});
    }
    std::mutex mutex_;
    int answers_ = 0;
    std::promise<std::pair<bool, ordered_json>> promise_;
    // Has to stay below promise_: members are initialised in declaration order, and this
    // initialiser calls into the promise.
    std::future<std::pair<bool, ordered_json>> future_ = promise_.get_future();
};

class CommandRouterTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        platform::select_platform(platform::Platform::MacOS);
        // GoogleTest runs this function again for the parameterised suite derived from this
        // fixture, so the flag keeps init_config to one call per process.
        static std::once_flag once;
        std::call_once(once, [] { commands::config::init_config(); });
    }

    // Runs one invocation to its answer; nothing when the router did not take it.
    std::optional<std::pair<bool, ordered_json>> call(std::string_view name, ordered_json args) {
        auto responder = std::make_shared<RecordingResponder>();
        if (!router_.handle(name, std::move(args), responder)) return std::nullopt;
        auto answer = responder->wait();
        // A second answer could still be on its way after the first one wakes wait(), so the count
        // is read only once the router is idle.
        router_.wait_idle();
        EXPECT_EQ(responder->answers(), 1);
        return answer;
    }

    // Declared before router_, which is constructed from it and is therefore destroyed first.
    runtime::NullEventSink events_;
    launcher_lib::CommandRouter router_{events_};
};

// One row of the table. The name becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores. The answer is compared with dump() output, so it is compact
// JSON, and an error text keeps its surrounding quotes.
struct Invocation {
    const char* name;
    const char* command;
    const char* args;
    bool ok;
    const char* answer;  // JSON text
};

class RouterAnswers : public CommandRouterTest, public testing::WithParamInterface<Invocation> {};

TEST_P(RouterAnswers, AnswerExactly) {
    const auto& row = GetParam();
    auto answer = call(row.command, ordered_json::parse(row.args));
    ASSERT_TRUE(answer.has_value()) << row.command << " was not taken";
    EXPECT_EQ(answer->first, row.ok);
    // Comparing dumped text also pins the member order and the difference between a string and
    // null, as in "null" for a lifted limit.
    EXPECT_EQ(answer->second.dump(), row.answer);
}

// Null arguments give the same text as an object without the key. For the rate, the wording
// depends on what was sent: 2.5 and "5" are an invalid type, while -1 is an integer and so an
// invalid value.
INSTANTIATE_TEST_SUITE_P(
    Table, RouterAnswers,
    testing::Values(
        Invocation{"ConfigClients", "get_config", R"({"key":"CLIENTS"})", true, R"({"OpenGL":"Orvik.app"})"},
        Invocation{"ConfigMissingKey", "get_config", R"({"key":"NO_SUCH_KEY"})", false,
                   R"("Config key 'NO_SUCH_KEY' not set for platform 'macos'")"},
        Invocation{
            "ConfigWithoutKey", "get_config", "{}", false,
            R"("invalid args `key` for command `get_config`: command get_config missing required key key")"},
        Invocation{
            "ConfigArgsNotAnObject", "get_config", "null", false,
            R"("invalid args `key` for command `get_config`: command get_config missing required key key")"},
        Invocation{
            "ConfigKeyIsANumber", "get_config", R"({"key":5})", false,
            R"("invalid args `key` for command `get_config`: invalid type: integer `5`, expected a string")"},
        Invocation{
            "CleanWithoutManifest", "clean_client", "{}", false,
            R"("invalid args `manifest` for command `clean_client`: command clean_client missing required key manifest")"},
        Invocation{"LimitLifted", "set_download_limit", R"({"bytesPerSecond":0})", true, "null"},
        Invocation{
            "LimitWithoutRate", "set_download_limit", "{}", false,
            R"("invalid args `bytesPerSecond` for command `set_download_limit`: command set_download_limit missing required key bytesPerSecond")"},
        Invocation{
            "LimitAsAFraction", "set_download_limit", R"({"bytesPerSecond":2.5})", false,
            R"("invalid args `bytesPerSecond` for command `set_download_limit`: invalid type: floating point `2.5`, expected a whole number of 0 or more")"},
        Invocation{
            "LimitNegative", "set_download_limit", R"({"bytesPerSecond":-1})", false,
            R"("invalid args `bytesPerSecond` for command `set_download_limit`: invalid value: integer `-1`, expected a whole number of 0 or more")"},
        Invocation{
            "LimitAsText", "set_download_limit", R"({"bytesPerSecond":"5"})", false,
            R"("invalid args `bytesPerSecond` for command `set_download_limit`: invalid type: string \"5\", expected a whole number of 0 or more")"}),
    [](const auto& test_info) { return test_info.param.name; });

// An empty array satisfies the check for the `manifest` key, so the failure comes from reading the
// manifest itself and carries another prefix than the argument errors.
TEST_F(CommandRouterTest, BadManifestFailsWithAText) {
    test_support::TempDir home;
    test_support::ScopedEnv env("HOME", home.path().c_str());
    auto answer = call("clean_client", ordered_json{{"manifest", ordered_json::array()}});
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->first);
    ASSERT_TRUE(answer->second.is_string());
    EXPECT_TRUE(answer->second.get<std::string>().starts_with("Invalid manifest: ")) << answer->second;
}

TEST_F(CommandRouterTest, TheDownloadLimitReachesTheSharedClientAndStaysUntilChanged) {
    for (std::uint64_t rate : {5'000'000ull, 123ull, 0ull}) {
        auto answer = call("set_download_limit", ordered_json{{"bytesPerSecond", rate}});
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->first) << answer->second;
        // Read through the download module rather than the router, which shows that the command
        // changed the shared setting. The last rate, 0, replaces 123 like any other value.
        EXPECT_EQ(commands::download::download_limit(), rate);
    }
    commands::download::set_download_limit(2'000'000);
    // The rejected -5 must leave the 2,000,000 set just above untouched.
    EXPECT_FALSE(call("set_download_limit", ordered_json{{"bytesPerSecond", -5}})->first);
    EXPECT_EQ(commands::download::download_limit(), 2'000'000u);
    commands::download::set_download_limit(0);
}

TEST_F(CommandRouterTest, TakesOnlyItsOwnNamesExactly) {
    // Near misses of real names: other letter case, a trailing space, an extra letter and the
    // empty string. A refusal shows only in the return value, and the responder stays unanswered,
    // so the caller has to reply itself.
    for (const char* name : {"Start_Game", "GET_CONFIG", "get_config ", "", "minimize", "get_configs"}) {
        auto responder = std::make_shared<RecordingResponder>();
        EXPECT_FALSE(router_.handle(name, ordered_json::object(), responder)) << name;
        EXPECT_EQ(responder->answers(), 0);
    }
}

TEST_F(CommandRouterTest, ManyConcurrentInvocationsEachAnswerOnce) {
    test_support::TempDir home;
    test_support::ScopedEnv env("HOME", home.path().c_str());
    std::vector<std::shared_ptr<RecordingResponder>> responders;
    for (int i = 0; i < 40; ++i) {
        responders.push_back(std::make_shared<RecordingResponder>());
        // Nothing waits inside the loop, so invocations can overlap. Each has its own responder,
        // which makes a lost or doubled answer traceable to one call.
        ASSERT_TRUE(router_.handle("read_client_files", ordered_json::object(), responders.back()));
    }
    router_.wait_idle();
    for (auto& responder : responders) {
        auto [ok, value] = responder->wait();
        EXPECT_TRUE(ok);
        EXPECT_EQ(value.dump(), "{}");
        EXPECT_EQ(responder->answers(), 1);
    }
}

}  // namespace
