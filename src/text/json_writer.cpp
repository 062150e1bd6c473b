// Writing JSON text member by member.
#include "text/json_writer.h"

#include <array>
#include <charconv>

#include "text/utf8.h"

namespace text {

// Builds JSON by appending to one string. The empty_ stack has an entry for each open object,
// telling whether it still lacks members: key reads it to place commas, and its size gives the
// indentation depth. key and end_object need an open object, and the caller must follow each key
// with one value or nested object. Invalid UTF-8 clears valid_, but the text is still written.
void append_json_string(std::string& out, std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // start of the run of bytes copied as they are
    for (std::size_t at = 0; at < value.size(); ++at) {
        const auto byte = static_cast<unsigned char>(value[at]);
        // Bytes from 0x80 up pass unchanged, so multi-byte UTF-8 sequences stay whole.
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        // For ab"c, the quote at index 2 flushes "ab" and moves plain to 3; the append after the
        // loop adds "c".
        out.append(value.substr(plain, at - plain));
        plain = at + 1;
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += kHex[byte >> 4];
                out += kHex[byte & 0x0f];
        }
    }
    out.append(value.substr(plain));
    out += '"';
}

// A negative indent_ means compact output without line breaks.
void JsonWriter::new_line(std::size_t depth) {
    if (indent_ < 0) return;
    out_ += '\n';
    out_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

void JsonWriter::begin_object() {
    out_ += '{';
    empty_.push_back(true);
}

void JsonWriter::end_object() {
    const bool empty = empty_.back();
    // Popped before the line break, so the brace aligns with the line that opened the object; an
    // empty one stays "{}".
    empty_.pop_back();
    if (!empty) new_line(empty_.size());
    out_ += '}';
}

void JsonWriter::key(std::string_view name) {
    if (!empty_.back()) out_ += ',';
    empty_.back() = false;
    new_line(empty_.size());
    // The name goes through value, so it gets the same escaping and UTF-8 check.
    value(name);
    out_ += indent_ < 0 ? ":" : ": ";
}

void JsonWriter::value(std::string_view string) {
    if (!is_valid_utf8(string)) valid_ = false;
    append_json_string(out_, string);
}

void JsonWriter::value(std::uint64_t number) {
    // The largest 64-bit number has 20 digits, so to_chars cannot run out of room.
    std::array<char, 24> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), number);
    out_.append(digits.data(), written.ptr);
}

}  // namespace text
