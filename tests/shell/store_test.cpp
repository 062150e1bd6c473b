// The page-side key-value store: values, files, corrupt files, atomic replacement, the service's operations.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/atomic_file.h"
#include "shell/key_value_store.h"
#include "shell/store_service.h"
#include "temp_dir.h"

namespace {

using Json = nlohmann::ordered_json;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Exercises saving, recovery and atomic replacement of JSON settings on real files under a
// TempDir. The lower layers are called directly first; the service tests then go through run,
// which sends one named operation with JSON arguments and hands back the answer. run fills in
// settings.json when no store is named and records a test failure on an error, returning a marker
// string so that later comparisons fail without stopping the test. State carries over between
// calls on one service, so the order of operations matters.
Json run(shell::StoreService& service, std::string_view operation, Json args) {
    if (!args.contains("store")) args["store"] = "settings.json";
    auto answer = service.run(operation, args);
    EXPECT_TRUE(answer) << operation << ": " << answer.error();
    return answer.value_or(Json("<failed>"));
}

}  // namespace

TEST(KeyValueStoreTest, SavedValuesComeBackAfterReload) {
    TempDir dir;
    shell::KeyValueStore store(dir / "settings.json", Json::object());
    // No file exists yet: reload still succeeds and leaves the store with its defaults, here an
    // empty object.
    ASSERT_TRUE(store.reload());
    EXPECT_EQ(store.length(), 0u);
    store.set("autoPlay", true);
    store.set("closeOnLaunch", false);
    ASSERT_TRUE(store.save());

    shell::KeyValueStore again(dir / "settings.json", Json::object());
    ASSERT_TRUE(again.reload());
    EXPECT_EQ(again.get("autoPlay"), Json(true));
    EXPECT_EQ(again.get("closeOnLaunch"), Json(false));
    EXPECT_EQ(again.get("missing"), std::nullopt);
    EXPECT_EQ(again.keys(), (std::vector<std::string>{"autoPlay", "closeOnLaunch"}));

    // Reload drops what was not saved.
    again.set("autoPlay", false);
    ASSERT_TRUE(again.reload());
    EXPECT_EQ(again.get("autoPlay"), Json(true));
}

TEST(KeyValueStoreTest, CorruptFileIsSetAsideAndDefaultsApply) {
    for (const char* content : {"{\"autoPlay\": tru", "[1, 2]", "\"text\"", ""}) {
        SCOPED_TRACE(content);
        TempDir dir;
        write_file(dir / "settings.json", content);
        shell::KeyValueStore store(dir / "settings.json", Json{{"closeOnLaunch", true}});
        ASSERT_TRUE(store.reload());
        EXPECT_EQ(store.entries(), Json::parse(R"([["closeOnLaunch", true]])"));
        EXPECT_EQ(read_file(dir / "settings.json.corrupt"), content);
        // The damaged file is moved, not copied, which leaves the name free for the save below.
        EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
        store.set("autoPlay", true);
        ASSERT_TRUE(store.save());
        EXPECT_EQ(Json::parse(read_file(dir / "settings.json"))["autoPlay"], true);
    }
}

// A reader never sees a half-written file while another thread keeps replacing it.
TEST(AtomicFileTest, ReadersSeeTheOldOrTheNewContentOnly) {
    TempDir dir;
    auto target = dir / "settings.json";
    const std::string old_content = "{\"v\":\"" + std::string(200000, 'a') + "\"}";
    // The two contents differ in length and letter, 200,008 against 300,008 bytes, so a truncated
    // or mixed read equals neither.
    const std::string new_content = "{\"v\":\"" + std::string(300000, 'b') + "\"}";
    ASSERT_TRUE(shell::write_file_atomically(target, old_content));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            auto seen = read_file(target);
            // Mismatches are counted here and judged after the join, so the reader keeps going for
            // the whole run of writes.
            if (seen != old_content && seen != new_content) ++torn;
        }
    });
    // Even rounds write the new content and odd rounds the old; as the old one is there first,
    // each of the 40 writes changes the file.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(shell::write_file_atomically(target, i % 2 ? old_content : new_content));
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1u) << "temporary files left behind";
}

TEST(AtomicFileTest, FailedReplaceKeepsTheTargetAndLeavesNoTemporaryFile) {
    TempDir dir;
    // A non-empty folder where the file should go: the final rename fails.
    write_file(dir / "settings.json" / "inside", "x");
    auto written = shell::write_file_atomically(dir / "settings.json", "{}");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("Failed to replace")) << written.error();
    EXPECT_EQ(read_file(dir / "settings.json" / "inside"), "x");
    std::size_t files = 0;
    // The iterator does not descend, so the one entry is the folder itself; a leftover temporary
    // file beside it would make two.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1u);
}

TEST(StoreServiceTest, OperationsAnswerAsThePageExpects) {
    TempDir dir;
    shell::StoreService service(dir.path());
    EXPECT_EQ(run(service, "load", {{"autoSave", false}, {"defaults", {{"closeOnLaunch", true}}}}), nullptr);
    EXPECT_EQ(run(service, "get", {{"key", "autoPlay"}}), nullptr);
    EXPECT_EQ(run(service, "set", {{"key", "autoPlay"}, {"value", true}}), nullptr);
    EXPECT_EQ(run(service, "has", {{"key", "autoPlay"}}), true);
    // The default from load counts as an entry beside the key just set.
    EXPECT_EQ(run(service, "length", {}), 2);
    // Defaults come first and new keys follow in the order they were set; sorted order would put
    // autoPlay first.
    EXPECT_EQ(run(service, "keys", {}), Json::parse(R"(["closeOnLaunch","autoPlay"])"));
    EXPECT_EQ(run(service, "values", {}), Json::parse("[true,true]"));
    EXPECT_EQ(run(service, "entries", {}), Json::parse(R"([["closeOnLaunch",true],["autoPlay",true]])"));
    EXPECT_EQ(run(service, "delete", {{"key", "autoPlay"}}), true);
    EXPECT_EQ(run(service, "delete", {{"key", "autoPlay"}}), false);
    EXPECT_EQ(run(service, "clear", {}), nullptr);
    EXPECT_EQ(run(service, "length", {}), 0);
    // clear removed the default as well, and reset brings it back from what load was given.
    EXPECT_EQ(run(service, "reset", {}), nullptr);
    EXPECT_EQ(run(service, "get", {{"key", "closeOnLaunch"}}), true);
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json")) << "autoSave off must not write";
    EXPECT_EQ(run(service, "save", {}), nullptr);
    EXPECT_EQ(Json::parse(read_file(dir / "settings.json")), Json::parse(R"({"closeOnLaunch":true})"));

    // Calls the service directly, since run treats an error as a test failure.
    auto missing_key = service.run("get", {{"store", "settings.json"}});
    ASSERT_FALSE(missing_key);
    EXPECT_EQ(missing_key.error(), "invalid args `key` for operation `store.get`: missing required key");
    for (const char* name : {"../escape.json", "/etc/passwd", ""}) {
        EXPECT_FALSE(service.run("get", {{"store", name}, {"key", "x"}})) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escape.json"));
}

TEST(StoreServiceTest, AutoSavedChangesAreOnDiskWhenTheServiceEnds) {
    TempDir dir;
    {
        // A delay longer than the test: only the final flush can have written the file.
        shell::StoreService service(dir.path(), std::chrono::hours(1));
        // autoSave is not given, so this relies on changes being saved by default.
        run(service, "load", Json::object());
        run(service, "set", {{"key", "closeOnLaunch"}, {"value", false}});
        EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
    }
    EXPECT_EQ(Json::parse(read_file(dir / "settings.json")), Json::parse(R"({"closeOnLaunch":false})"));

    // No load comes first here: get alone opens the store and reads the saved file.
    shell::StoreService reopened(dir.path());
    EXPECT_EQ(run(reopened, "get", {{"key", "closeOnLaunch"}}), false);
}
