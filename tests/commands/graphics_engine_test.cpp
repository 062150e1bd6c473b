// The graphics engine setting: which config.otml lines yield a number, and where the file is read.
#include "commands/game/graphics_engine.h"

#include <gtest/gtest.h>

#include "platform/platform_key.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

using commands::game::graphics_engine_from_settings;

// A line that yields no number is passed over and the search goes on; 0 is the answer when no line
// is usable.
TEST(GraphicsEngine, FirstUsableLineWins) {
    struct Case {
        const char* settings;
        std::int32_t engine;
    };
    // For example, 2147483648 is one more than a 32-bit integer holds, so that line is skipped and
    // the 7 on the next line is taken. Trailing text such as "# note" or ".0" spoils the whole
    // line instead of being cut off. The lowest value is written as a subtraction because
    // 2147483648 alone does not fit a 32-bit int.
    const Case cases[] = {
        {"graphicsEngine: 1\n", 1},
        {"  graphicsEngine: 1   \r\nnext: x\r\n", 1},
        {"graphicsEngine:2", 2},
        {"\t\xC2\xA0graphicsEngine:\xE2\x80\x83 3\xE3\x80\x80\n", 3},
        {"graphicsEngine: abc\nvsync: true\ngraphicsEngine: 2\n", 2},
        {"graphicsEngine: 2\ngraphicsEngine: 1\n", 2},
        {"GraphicsEngine: 1\n", 0},
        {"graphicsEngine : 1\n", 0},
        {"x graphicsEngine: 1\n", 0},
        {"graphicsEngine: +2", 2},
        {"graphicsEngine: -1", -1},
        {"graphicsEngine: 2147483647", 2147483647},
        {"graphicsEngine: -2147483648", -2147483647 - 1},
        {"graphicsEngine: 2147483648\ngraphicsEngine: 7", 7},
        {"graphicsEngine: -2147483649", 0},
        {"graphicsEngine: 99999999999999999999", 0},
        {"graphicsEngine: 1 # note", 0},
        {"graphicsEngine: 1.0", 0},
        {"graphicsEngine: +-1", 0},
        {"graphicsEngine: -", 0},
        {"graphicsEngine:", 0},
        {"graphicsEngine: 0x1", 0},
        {"graphicsEngine: 1\xFF\n", 0},
        {"", 0},
    };
    for (const auto& row : cases) {
        // EXPECT lets the remaining rows run after a mismatch, and the printed settings tell which
        // row failed.
        EXPECT_EQ(graphics_engine_from_settings(row.settings), row.engine) << row.settings;
    }
}

TEST(GraphicsEngine, ReadsConfigOtmlInTheClientSettingsFolder) {
    test_support::TempDir home;
    test_support::ScopedEnv env("HOME", home.path().c_str());
    struct Case {
        platform::Platform rules;
        const char* folder;
    };
    const Case cases[] = {{platform::Platform::Linux, ".otclient"},
                          {platform::Platform::MacOS, "Library/Application Support/otclient"}};
    for (const auto& row : cases) {
        // Has to come before the read, because the selected platform decides which folder under
        // HOME is searched.
        platform::select_platform(row.rules);
        // In the macOS round the Linux file from the first round already exists and holds 2, so 0
        // here also shows that the two folders are kept apart.
        EXPECT_EQ(commands::game::get_graphics_engine(), 0) << "no file yet in " << row.folder;
        test_support::write_file(home / row.folder / "config.otml",
                                 "window-size: 800 600\ngraphicsEngine: 2\n");
        EXPECT_EQ(commands::game::get_graphics_engine(), 2) << row.folder;
    }
    // The loop ends with macOS selected, while the steps below change the Linux path.
    platform::select_platform(platform::Platform::Linux);
    // The file has to go first, as a folder cannot be created under a name already in use.
    std::filesystem::remove(home / ".otclient/config.otml");
    std::filesystem::create_directories(home / ".otclient/config.otml");
    EXPECT_EQ(commands::game::get_graphics_engine(), 0) << "a folder in place of the file";
}

}  // namespace
