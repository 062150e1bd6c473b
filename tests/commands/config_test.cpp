// Configuration: per-platform resolution, key order, and the fatal start-up texts.
#include "commands/config/config.h"

#include <gtest/gtest.h>

#include "commands/download/cdn_urls.h"

namespace {

using commands::config::Config;
using platform::Platform;

// Checks how a configuration text is parsed and how a key is resolved for a platform, first over
// the built-in text by a table of lookups, then over small texts written in the tests. A parsed
// Config can be queried freely, and the built-in one is parsed once and shared by the table's
// rows. The process-wide slot can be filled just once and ends the process on misuse, so its tests
// run in child processes and judge them by exit code and error text.
const Config& builtin() {
    static const Config config = *Config::parse(commands::config::builtin_config_text());
    return config;
}

struct Lookup {
    Platform platform;
    const char* key;
    const char* expected;  // JSON text of the answer, or nullptr for "nothing"
};

class BuiltinConfigLookup : public testing::TestWithParam<Lookup> {};

TEST_P(BuiltinConfigLookup, ResolvesForThePlatform) {
    const auto& row = GetParam();
    auto value = builtin().get_platform_value(row.key, row.platform);
    if (row.expected == nullptr) {
        // The message is evaluated only when the expectation fails, which is when there is a value
        // to dump.
        EXPECT_FALSE(value.has_value()) << value->dump();
    } else {
        ASSERT_TRUE(value.has_value());
        // ordered_json keeps the order in which it receives members, so the text shows the order
        // the lookup handed them out in.
        EXPECT_EQ(nlohmann::ordered_json(*value).dump(), row.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BuiltinConfigLookup,
    testing::Values(
        Lookup{Platform::MacOS, "CLIENTS", R"({"OpenGL":"Orvik.app"})"},
        Lookup{Platform::Linux, "CLIENTS", R"({"OpenGL":"orvik"})"},
        // Members leave sorted by key: DirectX before OpenGL.
        Lookup{Platform::Windows, "CLIENTS", R"({"64-bit DirectX":"orvik_dx_x64.exe","64-bit OpenGL":"orvik_gl_x64.exe"})"},
        Lookup{Platform::MacOS, "S3_CDN_URL", R"("https://cdn.quorvin.example/quorvin/client/macos/latest")"},
        Lookup{Platform::Linux, "S3_CDN_URL", R"("https://cdn.quorvin.example/quorvin/client/linux/latest")"},
        Lookup{Platform::MacOS, "WEBSITE_URL", R"("https://www.quorvin.example")"},
        Lookup{Platform::MacOS, "REGISTER_URL", R"("https://www.quorvin.example/account/create")"},
        Lookup{Platform::MacOS, "clients", nullptr},
        Lookup{Platform::MacOS, "NO_SUCH_KEY", nullptr}));

TEST(ConfigLookup, PerPlatformObjectsAndPlainValues) {
    auto config = Config::parse(R"({
        "ONLY_LINUX": {"linux": 1},
        "NULL_VALUE": null,
        "PLAIN_OBJECT": {"z": 1, "a": 2},
        "LIST": [3, 1],
        "WIN_FIRST": {"windows": "w", "other": 0}
    })");
    ASSERT_TRUE(config) << config.error();
    // An object with a platform name among its keys is a per-platform table, so a platform it
    // lacks gets nothing instead of the whole object.
    EXPECT_FALSE(config->get_platform_value("ONLY_LINUX", Platform::MacOS));
    EXPECT_EQ(config->get_platform_value("ONLY_LINUX", Platform::Linux), nlohmann::json(1));
    // A null in the text is a value that was found, which differs from a missing key.
    EXPECT_EQ(config->get_platform_value("NULL_VALUE", Platform::MacOS), nlohmann::json(nullptr));
    // With no platform name among the keys the object is itself the value, and its members come
    // back sorted.
    EXPECT_EQ(nlohmann::ordered_json(*config->get_platform_value("PLAIN_OBJECT", Platform::MacOS)).dump(),
              R"({"a":2,"z":1})");
    EXPECT_EQ(config->get_platform_value("LIST", Platform::MacOS)->dump(), "[3,1]");
    // One platform name is enough: "windows" makes this a table even though "other" names no
    // platform.
    EXPECT_FALSE(config->get_platform_value("WIN_FIRST", Platform::MacOS));
}

TEST(ConfigLookup, TopLevelThatIsNotAnObjectHasNoKeys) {
    auto config = Config::parse("[1, 2]");
    ASSERT_TRUE(config);
    // The text parses, but "0" is looked up as a key and not as an array index.
    EXPECT_FALSE(config->get_platform_value("0", Platform::Linux));
}

TEST(ConfigParse, RejectsInvalidText) {
    // In turn: no text at all, an unclosed object, text after a complete value, and single quotes.
    for (const char* text : {"", "{", R"({"a": 1} trailing)", "{'a': 1}"}) {
        auto config = Config::parse(text);
        ASSERT_FALSE(config) << text;
        EXPECT_TRUE(config.error().starts_with("Invalid launcher-config.json")) << config.error();
    }
}

TEST(ConfigMessages, MissingKeyNamesKeyAndPlatform) {
    EXPECT_EQ(commands::config::missing_key_error("NO_SUCH_KEY", Platform::MacOS),
              "Config key 'NO_SUCH_KEY' not set for platform 'macos'");
}

// The process-wide slot: each case runs in a child process so the slot starts empty.
using ConfigSlotDeathTest = testing::Test;

TEST_F(ConfigSlotDeathTest, FatalTexts) {
    // This style starts the test program again for each child, so the child does not inherit a
    // slot that this process has already filled.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(commands::config::get_platform_value("CLIENTS"), testing::ExitedWithCode(101),
                "Config not initialized");
    EXPECT_EXIT(commands::config::init_config("{not json"), testing::ExitedWithCode(101),
                "Invalid launcher-config.json");
    EXPECT_EXIT(
        {
            commands::config::init_config();
            commands::config::init_config();
        },
        testing::ExitedWithCode(101), "Config already initialized");
}

TEST_F(ConfigSlotDeathTest, CdnLookupsTreatNonTextAsAbsent) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in a child so this process's slot stays empty for the other cases.
    EXPECT_EXIT(
        {
            platform::select_platform(Platform::MacOS);
            commands::config::init_config(
                R"({"S3_CDN_URL": {"linux": "https://l"}, "HDMAP_CDN_URL": 5})");
            bool ok = !commands::download::get_cdn_url().has_value() &&
                      commands::download::get_cdn_url().error() == "S3_CDN_URL not configured for this platform" &&
                      !commands::download::get_hdmap_cdn_url().has_value();
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
