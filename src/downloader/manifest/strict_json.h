// Strict reading of JSON records: every listed key required and written once, whole numbers in range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.h"

namespace downloader {

// Objects and arrays nest at most this deep; a manifest needs three levels.
inline constexpr std::size_t kJsonMaxDepth = 64;

class JsonDocument;

// Takes the members of one object one at a time, in document order, instead of the tree keeping them all (see
// JsonDocument::parse): a map of a few hundred thousand small records then never exists as nodes at once.
class JsonMemberSink {
  public:
    virtual ~JsonMemberSink() = default;
    // `value` holds the member's value as its root; it is cleared once this returns.
    virtual void member(std::string name, const JsonDocument& value) = 0;
};

// A parsed JSON document whose objects keep every member in document order, doubled names included
// (a DOM that merges doubled names could not tell a record with a doubled key from a valid one).
// Nodes live in one flat array, so neither building nor destroying a deeply nested document recurses. Arrays
// are kept as bare nodes without their elements: no record has one.
class JsonDocument {
  public:
    enum class Kind { null, boolean, negative_integer, unsigned_integer, floating, string, object, array };

    struct Node {
        Kind kind = Kind::null;
        bool boolean = false;
        std::int64_t negative_integer = 0;
        std::uint64_t unsigned_integer = 0;
        // The value of a string; the number as written for a floating-point number.
        std::string text;
        // Name and node index of every object member, in document order.
        std::vector<std::pair<std::string, std::size_t>> members;
    };

    // Fails with the reader's description (line, column, what was expected); text after the value fails too,
    // and so does nesting deeper than kJsonMaxDepth ("nesting deeper than 64 levels").
    static runtime::Result<JsonDocument> parse(std::string_view text);
    // The same, except that the members of the root object's member `streamed_key` (each time it is written
    // with an object as its value) go to `sink` as they are read, and the tree keeps that object without
    // members. The whole text is still read: a syntax error anywhere fails the parse whatever the sink saw.
    static runtime::Result<JsonDocument> parse(std::string_view text, std::string_view streamed_key,
                                               JsonMemberSink& sink);

    const Node& root() const { return nodes_.front(); }
    const Node& node(std::size_t index) const { return nodes_[index]; }

  private:
    friend class JsonTreeBuilder;
    static runtime::Result<JsonDocument> read(std::string_view text, std::string_view streamed_key,
                                              JsonMemberSink* sink);
    std::vector<Node> nodes_;
};

// Location of the member `name` of the object at `location`: "a b" at the top, files."a b" inside files.
std::string json_member_location(std::string_view location, std::string_view name);

// Short description of a value for error texts: "string \"12\"", "floating point `12.0`", "map"...
std::string describe_json_value(const JsonDocument::Node& node);

// One JSON object read as a record. `location` names it in error texts ("" for the document itself,
// otherwise e.g. files."a"); lookups fail with "missing field `x` at …" or "duplicate field `x` at …",
// and conversions with "invalid type: …, expected … at …" or "invalid value: …, expected … at …".
class StrictObject {
  public:
    // Fails when `node` is not an object; `expected` says what it should have been ("a manifest object").
    static runtime::Result<StrictObject> open(const JsonDocument& document, const JsonDocument::Node& node,
                                              std::string location, std::string_view expected);

    // The one member called `name`.
    runtime::Result<const JsonDocument::Node*> field(std::string_view name) const;
    runtime::Result<std::uint32_t> read_u32(std::string_view name) const;
    runtime::Result<std::uint64_t> read_u64(std::string_view name) const;
    runtime::Result<std::string> read_string(std::string_view name) const;
    runtime::Result<StrictObject> read_object(std::string_view name, std::string_view expected) const;
    // A member that readers without it ignore: its text when it is written once as a string, otherwise "".
    std::string optional_string(std::string_view name) const;

  private:
    StrictObject(const JsonDocument& document, const JsonDocument::Node& node, std::string location)
        : document_(&document), node_(&node), location_(std::move(location)) {}
    std::string field_location(std::string_view name) const;
    runtime::Result<std::uint64_t> read_whole(std::string_view name, std::uint64_t max,
                                              std::string_view type_name) const;

    const JsonDocument* document_;
    const JsonDocument::Node* node_;
    std::string location_;
};

}  // namespace downloader
