// The arguments' JSON reader: the very tree and errors of ordered_json's parser, in linear time.
#include "lib/args_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nlohmann::ordered_json;

// An object of `members` members "f0", "f1"... each a small file record, written twice when `doubled`.
std::string manifest_like(std::size_t members, bool doubled = false) {
    std::string text = R"({"version":3,"files":{)";
    for (std::size_t round = 0; round < (doubled ? 2u : 1u); ++round) {
        for (std::size_t i = 0; i < members; ++i) {
            if (round > 0 || i > 0) text += ',';
            text += "\"data/f" + std::to_string(i) + R"(.dat":{"size":)" + std::to_string(i + round) +
                    R"(,"hash":"0123456789abcdef0123456789abcdef"})";
        }
    }
    return text + R"(},"archive":{"name":"a.zip","size":1,"hash":"x"}})";
}

TEST(ArgsJson, BuildsTheTreeTheLibraryParserBuilds) {
    const std::vector<std::string> texts = {
        R"({"manifest":{"files":{}}})",
        R"({"b":1,"a":2,"b":3})",  // doubled: first place, last value
        R"({"k":{"x":1},"k":[1,{"y":2}],"z":null})",
        R"([1,-2,3.5,18446744073709551615,18446744073709551616,"\u00e9\ud83d\ude00",true,false,null,[],{}])",
        R"("just a string")",
        R"({"deep":[[[[{"a":[{"b":{"c":[1,2,{"d":"e"}]}}]}]]]]})",
        manifest_like(40),
        manifest_like(40, true),
        // Around the size from which an object's names are indexed.
        manifest_like(launcher_lib::kIndexedObjectMembers, true),
        manifest_like(launcher_lib::kIndexedObjectMembers + 1, true),
    };
    for (const std::string& text : texts) {
        auto ours = launcher_lib::parse_args_json(text);
        ASSERT_TRUE(ours) << text << ": " << ours.error();
        const ordered_json library = ordered_json::parse(text);
        EXPECT_EQ(*ours, library) << text;
        // Equal trees can still differ in member order; the text shows it.
        EXPECT_EQ(ours->dump(), library.dump()) << text;
    }
}

TEST(ArgsJson, FailsWithTheLibraryDescription) {
    for (const std::string text :
         {"", "{", R"({"a":1,})", R"({"a":1} x)", R"({"a":tru})", "[1,2", "\"\xff\""}) {
        auto ours = launcher_lib::parse_args_json(text);
        ASSERT_FALSE(ours) << text;
        std::string library;
        try {
            const ordered_json parsed = ordered_json::parse(text);
            ADD_FAILURE() << text << " parsed as " << parsed.dump();
        } catch (const ordered_json::exception& failure) {
            library = failure.what();
        }
        EXPECT_EQ(ours.error(), library) << text;
    }
}

// Later steps walk the tree recursively, so a message nested deeper than the bound is refused whole; the
// bound itself still parses.
TEST(ArgsJson, RefusesNestingPastItsBound) {
    const auto nested = [](std::size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    EXPECT_TRUE(launcher_lib::parse_args_json(nested(launcher_lib::kArgsMaxDepth, '[', ']')));
    for (const std::string& text :
         {nested(launcher_lib::kArgsMaxDepth + 1, '[', ']'), nested(200'000, '[', ']'),
          std::string(R"({"manifest":)") + nested(100, '[', ']') + "}"}) {
        auto parsed = launcher_lib::parse_args_json(text);
        ASSERT_FALSE(parsed) << text.size();
        EXPECT_EQ(parsed.error(), launcher_lib::kArgsTooDeep);
    }
}

// Each new member's name is compared with a bounded number of earlier names, so four times the members cost
// about four times the comparisons (walking every earlier member would cost sixteen times).
TEST(ArgsJson, ComparesNamesInProportionToTheMembers) {
    auto comparisons_for = [](std::size_t members) {
        std::size_t comparisons = 0;
        auto tree = launcher_lib::parse_args_json(manifest_like(members, true), &comparisons);
        EXPECT_TRUE(tree);
        EXPECT_EQ(tree->at("files").size(), members);
        return comparisons;
    };
    const std::size_t small = comparisons_for(1000);
    const std::size_t large = comparisons_for(4000);
    EXPECT_GE(small, 1000u);  // every doubled name was found
    EXPECT_LE(large, 5 * small) << small << " then " << large;
}

}  // namespace
