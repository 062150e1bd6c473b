// The JSON writer gives the bytes nlohmann::json's dump gives for the same document, in either layout.
#include "text/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace text {
namespace {

using Json = nlohmann::ordered_json;

// Drives the writer through `document` (objects, strings and unsigned numbers), member by member.
void write(JsonWriter& writer, const Json& document) {
    if (document.is_object()) {
        writer.begin_object();
        // items() of an ordered_json walks the members in insertion order, the order dump() prints
        // them in, so both sides list the same keys in the same sequence.
        for (const auto& [name, value] : document.items()) {
            writer.key(name);
            write(writer, value);
        }
        writer.end_object();
    } else if (document.is_string()) {
        writer.value(document.get_ref<const std::string&>());
    } else {
        // Anything else is read as an unsigned number: an array or a boolean makes get throw
        // type_error, and a negative number would wrap.
        writer.value(document.get<std::uint64_t>());
    }
}

std::string every_control_character() {
    std::string text;
    // Adds 0x00 to 0x1f one char at a time, so the NUL is kept like any other character. The slash
    // and 0x7f added after the loop are characters that dump() leaves unescaped.
    for (char c = 0; c < 0x20; ++c) text += c;
    return text + "\"\\/\x7f";
}

TEST(JsonWriter, WritesTheBytesOfNlohmannDumpInBothLayouts) {
    const std::vector<Json> documents = {
        Json::object(),
        {{"empty", Json::object()}, {"n", 0u}},
        {{"version", 7u},
         {"files",
          {{"a dir/b.txt", {{"size", 18446744073709551615ull}, {"hash", "0123456789abcdef"}}},
           {"caf\xc3\xa9/\xf0\x9f\x8e\xae.png", {{"size", 1u}, {"hash", ""}}}}},
         {"archive", {{"name", "client.zip"}, {"size", 4294967296ull}}}},
        {{every_control_character(), every_control_character()},
         {"\xe2\x80\xa8", {{"deep", Json::object()}}}},
    };
    for (const Json& document : documents) {
        // -1 is dump()'s compact form; 0 breaks lines without indenting them, so it differs from
        // both -1 and 2.
        for (int indent : {-1, 0, 2, 4}) {
            std::string out = "prefix:";
            JsonWriter writer(out, indent);
            write(writer, document);
            EXPECT_TRUE(writer.valid());
            EXPECT_EQ(out, "prefix:" + document.dump(indent)) << "indent " << indent;
        }
    }
}

TEST(JsonWriter, MarksTextThatIsNotUtf8) {
    // In order: a byte that UTF-8 never uses, a two-byte sequence cut after its lead byte, the
    // surrogate U+D800, and an overlong slash.
    for (std::string bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
        std::string out;
        JsonWriter writer(out);
        writer.begin_object();
        writer.key("name");
        writer.value(bad);
        writer.end_object();
        EXPECT_FALSE(writer.valid()) << bad;
        EXPECT_THROW((void)Json(bad).dump(), nlohmann::json::type_error);
    }
}

}  // namespace
}  // namespace text
