// JSON text written straight from the data, member by member, in the exact layout nlohmann::json's dump gives
// (compact, or indented with ": " after each key). Nothing is looked up or held besides the text, so a
// document of any number of members costs time and memory in proportion to its size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// Appends `value` as a JSON string: quoted, with `"`, `\` and control characters escaped as nlohmann::json
// escapes them (\b \f \n \r \t, otherwise \u00xx in lower case); other bytes are copied.
void append_json_string(std::string& out, std::string_view value);

class JsonWriter {
  public:
    // Appends to `out`; `indent` < 0 writes compactly, otherwise each member on its own line indented by that
    // many spaces per level.
    explicit JsonWriter(std::string& out, int indent = -1) : out_(out), indent_(indent) {}

    void begin_object();
    void end_object();
    // The next member's name; its value follows.
    void key(std::string_view name);
    void value(std::string_view string);
    void value(std::uint64_t number);

    // False once a string was not well-formed UTF-8 (nlohmann::json's strict dump refuses those); the text
    // is then not to be used.
    bool valid() const { return valid_; }

  private:
    void new_line(std::size_t depth);

    std::string& out_;
    int indent_;
    std::vector<bool> empty_;  // per open object: no member yet
    bool valid_ = true;
};

}  // namespace text
