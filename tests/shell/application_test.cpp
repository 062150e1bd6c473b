// Page messages through the application over a recording backend: every call settles once, with the
// documented refusals; events keep their order.
#include "shell/application.h"

#include <gtest/gtest.h>

#include <mutex>

#include "commands/config/config.h"
#include "shell/opener_service.h"
#include "shell/process_service.h"
#include "shell/reveal_policy.h"
#include "temp_dir.h"

namespace {

using Json = nlohmann::ordered_json;

// Records evaluated scripts; window operations only count.
class RecordingBackend final : public shell::WebViewBackend {
  public:
    // Returns success at once instead of running a window loop, so app.run() comes straight back
    // in the exit test. The handlers are dropped because the tests pass messages to the
    // application directly.
    runtime::Status run(const shell::WindowSettings&, const shell::PageSettings&, MessageHandler,
                        ExternalLinkHandler) override {
        return {};
    }
    void evaluate(std::string script) override {
        // Replies to commands may be delivered while the test's thread is elsewhere, so recording
        // and taking scripts share this lock.
        std::lock_guard lock(mutex);
        scripts.push_back(std::move(script));
    }
    // Tasks run immediately on the calling thread, and the delayed form ignores its delay. Work
    // the application postpones is therefore finished by the time send() looks at the scripts; a
    // real queue would need something to pump it.
    void dispatch(std::function<void()> task) override { task(); }
    void dispatch_after(std::chrono::milliseconds, std::function<void()> task) override { task(); }
    void quit() override { ++quits; }
    void close_window() override { ++closes; }
    // Always fails, which gives the tests a service error whose text must reach the page
    // unchanged.
    runtime::Status start_dragging() override { return runtime::fail("no button held"); }
    void toggle_maximize() override {}
    void minimize() override {}
    runtime::Result<Json> query(std::string_view name) override {
        if (name == "title") return Json("Quorvin Launcher");
        return runtime::fail("Unknown window query: " + std::string(name));
    }
    runtime::Result<Json> message_dialog(const shell::MessageDialogRequest&) override {
        return Json(nullptr);
    }
    runtime::Result<Json> file_dialog(bool, const std::optional<std::string>&,
                                      const std::optional<std::string>&) override {
        return Json(nullptr);
    }
    std::string engine_version() const override { return "test"; }

    // Hands over the recorded scripts and leaves the list empty, so each send() counts only the
    // scripts of its own call.
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(scripts, {});
    }

    std::mutex mutex;
    std::vector<std::string> scripts;
    int quits = 0;
    int closes = 0;
};

class ApplicationTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        commands::config::init_config(R"({"WEBSITE_URL":"https://www.quorvin.example"})");
    }

    // The application owns the backend through the unique_ptr; the raw pointer is kept only for
    // inspection and is valid as long as app lives. It is declared before app because app's
    // initialiser reads it.
    ApplicationTest() : backend(new RecordingBackend), app(std::unique_ptr<shell::WebViewBackend>(backend)) {
        // These callbacks replace the system's URL opener and file manager with lists, so a test
        // can tell a refused call from one that got through.
        app.register_service(std::make_unique<shell::OpenerService>(
            [this](const std::string& uri) {
                opened.push_back(uri);
                return runtime::Status{};
            },
            [this](const std::filesystem::path& item, std::function<void(runtime::Status)> done) {
                revealed.push_back(item);
                // Reports success at once; the reply to reveal_item depends on this callback being
                // called.
                done({});
            },
            [this] {
                // Names the two permitted folders without creating them. A test that needs them on
                // disk makes them itself.
                return std::vector<std::filesystem::path>{folders / "install", folders / "data"};
            }));
        app.install_command_handler(router);
    }

    // Sends one page message and returns the script that answers it. The id comes back in the
    // reply, so expected texts contain it. Commands are answered through the router, hence the
    // wait before the scripts are taken; service calls simply find it idle.
    std::string send(std::int64_t id, shell::CallKind kind, std::string name, Json args = Json::object()) {
        app.handle_message({id, kind, std::move(name), std::move(args)});
        router.wait_idle();
        auto scripts = backend->taken();
        // EXPECT and not ASSERT, since ASSERT macros return without a value and this function
        // returns a string. With no script the result is empty, and the caller's comparison fails
        // as well.
        EXPECT_EQ(scripts.size(), 1u) << "every call settles exactly once";
        return scripts.empty() ? "" : scripts.front();
    }

    RecordingBackend* backend;
    shell::Application app;
    // Declared after app, which it is constructed from, so it is destroyed first.
    launcher_lib::CommandRouter router{app, 2};
    std::vector<std::string> opened;
    std::vector<std::filesystem::path> revealed;
    test_support::TempDir folders;
};

}  // namespace

TEST_F(ApplicationTest, CommandsReachTheHandlerAndUnknownNamesAreRefused) {
    EXPECT_EQ(send(1, shell::CallKind::invoke, "get_config", {{"key", "WEBSITE_URL"}}),
              R"(window.__QUORVIN__.__reply(1, true, "https://www.quorvin.example"))");
    EXPECT_EQ(
        send(2, shell::CallKind::invoke, "get_config", {{"key", "NO_SUCH_KEY"}}),
        R"(window.__QUORVIN__.__reply(2, false, "Config key 'NO_SUCH_KEY' not set for platform 'linux'"))");
    EXPECT_EQ(send(3, shell::CallKind::invoke, "Start_Game", {{"clientName", "OpenGL"}}),
              R"(window.__QUORVIN__.__reply(3, false, "Unknown command: Start_Game"))");
    // A name that works as a service call is unknown as a command. The close count below confirms
    // that the window was not touched.
    EXPECT_EQ(send(4, shell::CallKind::invoke, "window.close"),
              R"(window.__QUORVIN__.__reply(4, false, "Unknown command: window.close"))");
    EXPECT_EQ(backend->closes, 0);
}

TEST_F(ApplicationTest, ServiceCallsFollowThePermissionTable) {
    EXPECT_EQ(send(1, shell::CallKind::call, "window.hide"),
              R"(window.__QUORVIN__.__reply(1, false, "Operation not allowed: window.hide"))");
    EXPECT_EQ(send(1, shell::CallKind::call, "window.minimize"),
              R"(window.__QUORVIN__.__reply(1, true, null))");
    // The reverse of the command test: a valid command name sent as a service call is refused by
    // the permission table.
    EXPECT_EQ(send(2, shell::CallKind::call, "get_config", {{"key", "WEBSITE_URL"}}),
              R"(window.__QUORVIN__.__reply(2, false, "Operation not allowed: get_config"))");
    // Granted, but no such service registered: still refused, never left pending.
    EXPECT_EQ(send(3, shell::CallKind::call, "store.get", {{"store", "settings.json"}, {"key", "autoPlay"}}),
              R"(window.__QUORVIN__.__reply(3, false, "Operation not allowed: store.get"))");
    EXPECT_EQ(send(4, shell::CallKind::call, "window.query", {{"name", "title"}}),
              R"(window.__QUORVIN__.__reply(4, true, "Quorvin Launcher"))");
    // The operation is permitted but the backend fails, so its own message is the reply instead of
    // "Operation not allowed".
    EXPECT_EQ(send(5, shell::CallKind::call, "window.start_dragging"),
              R"(window.__QUORVIN__.__reply(5, false, "no button held"))");
    EXPECT_EQ(send(6, shell::CallKind::call, "window.close"), "window.__QUORVIN__.__reply(6, true, null)");
    EXPECT_EQ(backend->closes, 1);
}

TEST_F(ApplicationTest, OpenerRefusesOtherSchemesBeforeTheSystemSeesThem) {
    EXPECT_EQ(send(1, shell::CallKind::call, "opener.open_url", {{"url", "file:///etc/passwd"}}),
              R"(window.__QUORVIN__.__reply(1, false, "URL not allowed: file:///etc/passwd"))");
    // The reply alone would not show whether the URL had been passed on first; the empty list
    // does.
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(send(2, shell::CallKind::call, "opener.open_url", {{"url", "https://wiki.quorvin.example"}}),
              "window.__QUORVIN__.__reply(2, true, null)");
    EXPECT_EQ(opened, std::vector<std::string>{"https://wiki.quorvin.example"});
}

// Only existing items of the launcher's own folders reach the file manager, by their real path; the rule
// holds against "..", symbolic links out, look-alike folder names and folders that do not exist yet.
TEST_F(ApplicationTest, RevealItemShowsOnlyItemsOfTheLauncherFolders) {
    namespace fs = std::filesystem;
    // Only install and data are permitted. The folder install-evil shares a prefix with install,
    // which would fool a plain text comparison, and outside.txt lies next to them.
    test_support::write_file(folders / "install/orvik", "client");
    test_support::write_file(folders / "install/payload.desktop", "[Desktop Entry]");
    test_support::write_file(folders / "install-evil/x", "x");
    test_support::write_file(folders / "data/logs/launcher.log", "log");
    test_support::write_file(folders / "outside.txt", "x");
    fs::create_symlink(folders / "outside.txt", folders / "install/link-out");
    // A link from one permitted folder into the other stays allowed, but the file manager gets its
    // target, install/orvik.
    fs::create_symlink(folders / "install/orvik", folders / "data/link-in");
    // The temporary folder may itself be reached through a symbolic link, so the expected paths
    // are built from its real path.
    const auto root = fs::canonical(folders.path());
    // An empty `shown` marks a case that must be refused. `refusal` is then only the end of the
    // message; the loop puts "Cannot reveal " and the path in front.
    struct Case {
        std::string path;
        std::string shown;  // the real path shown, or empty when refused
        std::string refusal = "";
    };
    // The permitted folders themselves may be shown, not just their contents. A path such as
    // install/../outside.txt starts with a permitted folder but resolves to outside.txt, so it is
    // refused. A path that continues below the regular file payload.desktop counts as not
    // existing, and a relative or empty path gets its own reason.
    const Case cases[] = {
        {(folders / "install/orvik").string(), (root / "install/orvik").string()},
        {(folders / "install").string(), (root / "install").string()},
        {(folders / "data/logs/launcher.log").string(), (root / "data/logs/launcher.log").string()},
        {(folders / "data/logs").string(), (root / "data/logs").string()},
        {(folders / "data/link-in").string(), (root / "install/orvik").string()},
        {(folders / "install/../outside.txt").string(), "",
         "only items in the launcher's install and data folders can be revealed"},
        {(folders / "install/link-out").string(), "",
         "only items in the launcher's install and data folders can be revealed"},
        {(folders / "install-evil/x").string(), "",
         "only items in the launcher's install and data folders can be revealed"},
        {"/etc/passwd", "", "only items in the launcher's install and data folders can be revealed"},
        {(folders / "install/payload.desktop/anything").string(), "", "it does not exist"},
        {(folders / "install/missing.log").string(), "", "it does not exist"},
        {"install/orvik", "", "not an absolute path"},
        {"", "", "not a path"},
    };
    std::int64_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The list belongs to the fixture and would otherwise carry the previous case's item into
        // this comparison.
        revealed.clear();
        auto reply = send(id, shell::CallKind::call, "opener.reveal_item", {{"path", c.path}});
        if (c.shown.empty()) {
            // Dumping the message as JSON applies the same quoting and escaping as the reply
            // script.
            EXPECT_EQ(reply, "window.__QUORVIN__.__reply(" + std::to_string(id) + ", false, " +
                                 Json("Cannot reveal " + c.path + ": " + c.refusal).dump() + ")")
                << reply;
            EXPECT_TRUE(revealed.empty());
        } else {
            EXPECT_EQ(reply, "window.__QUORVIN__.__reply(" + std::to_string(id) + ", true, null)");
            EXPECT_EQ(revealed, std::vector<fs::path>{c.shown});
        }
        ++id;
    }
    // A folder that does not exist yet allows nothing, and nothing is opened by either way.
    fs::remove_all(folders / "data");
    // Calls the check directly with the removed folder as both the item and the only permitted
    // folder. The two paths match, yet the answer is still no.
    EXPECT_FALSE(shell::check_revealable_path((folders / "data").string(), {folders / "data"}));
    EXPECT_TRUE(opened.empty());
}

TEST_F(ApplicationTest, EventsReachThePageInEmissionOrder) {
    // Emits through the sink interface, the same one the command router receives when it is
    // constructed with app.
    runtime::EventSink& events = app;
    events.emit("download-progress", Json{{"received", 1}});
    events.emit("update-staged", nullptr);
    events.emit("download-complete", Json{{"success", true}});
    // Dispatch runs in place, so the scripts are complete without waiting. A null payload is
    // passed on as null and not left out.
    EXPECT_EQ(backend->taken(), (std::vector<std::string>{
                                    R"(window.__QUORVIN__.__emit("download-progress", {"received":1}))",
                                    R"(window.__QUORVIN__.__emit("update-staged", null))",
                                    R"(window.__QUORVIN__.__emit("download-complete", {"success":true}))",
                                }));
}

TEST_F(ApplicationTest, ProcessExitEndsTheLoopWithItsCode) {
    // Registered here only, since the fixture sets up just the opener service.
    app.register_service(std::make_unique<shell::ProcessService>(app));
    EXPECT_EQ(send(1, shell::CallKind::call, "process.exit", {{"code", 3}}),
              "window.__QUORVIN__.__reply(1, true, null)");
    EXPECT_EQ(backend->quits, 1);
    // The exit request came before the loop started. The backend's run() returns at once with
    // plain success, so the 3 has to come from the application, which kept the code.
    auto status = app.run({});
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 3);
}
