// A JSON tree that keeps doubled member names, and record reading with exact errors.
#include "downloader/manifest/strict_json.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>

namespace downloader {

// Receives the reader's events and appends nodes to the document's flat array, or, for the members of a
// streamed object, to a document of one member's value that the sink takes and that is then cleared.
class JsonTreeBuilder {
  public:
    using json = nlohmann::json;

    // `streamed_key` is kept as a view, so its text must outlive the builder. With a null `sink`
    // nothing is streamed and the whole tree goes to `document`.
    JsonTreeBuilder(JsonDocument& document, std::string_view streamed_key, JsonMemberSink* sink)
        : document_(document), streamed_key_(streamed_key), sink_(sink) {}

    // Empty when the reader stopped without a parse error and without hitting the depth limit;
    // read() then supplies its own text.
    const std::string& error() const { return error_; }

    bool null() { return add(JsonDocument::Node{}); }
    bool boolean(bool value) {
        JsonDocument::Node node;
        node.kind = JsonDocument::Kind::boolean;
        node.boolean = value;
        return add(std::move(node));
    }
    // The reader reports only numbers written with a minus sign here; "-0" arrives as 0.
    bool number_integer(json::number_integer_t value) {
        JsonDocument::Node node;
        if (value >= 0) {
            node.kind = JsonDocument::Kind::unsigned_integer;
            node.unsigned_integer = static_cast<std::uint64_t>(value);
        } else {
            node.kind = JsonDocument::Kind::negative_integer;
            node.negative_integer = value;
        }
        return add(std::move(node));
    }
    bool number_unsigned(json::number_unsigned_t value) {
        JsonDocument::Node node;
        node.kind = JsonDocument::Kind::unsigned_integer;
        node.unsigned_integer = value;
        return add(std::move(node));
    }
    // Whole numbers that fit neither 64-bit type arrive here too, so the literal is kept as
    // written: 18446744073709551616 keeps its digits, which a double could not promise.
    bool number_float(json::number_float_t /*value*/, const json::string_t& written) {
        if (inside_array_ > 0) return true;
        JsonDocument::Node node;
        node.kind = JsonDocument::Kind::floating;
        node.text = written;
        return add(std::move(node));
    }
    bool string(json::string_t& value) {
        if (inside_array_ > 0) return true;
        JsonDocument::Node node;
        node.kind = JsonDocument::Kind::string;
        node.text = std::move(value);
        return add(std::move(node));
    }
    // JSON text has no binary values; the library raises this event for its binary formats only.
    bool binary(json::binary_t& /*value*/) { return false; }
    bool start_object(std::size_t /*elements*/) {
        // Counted before the array check, so objects inside arrays also fall under the depth limit
        // and match the unconditional decrement in end_object().
        if (!enter()) return false;
        if (inside_array_ > 0) return true;
        // The streamed object is a member of the root object, the one object open at that point.
        const bool streamed =
            sink_ != nullptr && !streaming() && open_.size() == 1 && pending_key_ == streamed_key_;
        JsonDocument::Node node;
        node.kind = JsonDocument::Kind::object;
        // `streamed` has to be settled before this call, because add() moves `pending_key_` into
        // the parent's member list.
        if (!add(std::move(node))) return false;
        if (streamed) {
            // The object's node already hangs on the root, but its index is not put on `open_`:
            // its members go to the sink, and end_object() must not pop anything for it.
            streaming_ = true;
        } else {
            // add() has just appended the object, so the last index is its own. Members read from
            // now on attach to it until end_object() pops it.
            open().push_back(target().size() - 1);
        }
        return true;
    }
    bool key(json::string_t& name) {
        if (inside_array_ > 0) return true;
        // With no object of the member's value open, the name belongs to a member of the streamed
        // object itself. It is held apart from `pending_key_`, which names nested inside the value
        // overwrite before deliver() runs.
        if (streaming() && member_open_.empty()) {
            member_name_ = std::move(name);
        } else {
            pending_key_ = std::move(name);
        }
        return true;
    }
    bool end_object() {
        --depth_;
        if (inside_array_ > 0) return true;
        if (streaming() && member_open_.empty()) {
            // The streamed object itself ends.
            streaming_ = false;
            return true;
        }
        open().pop_back();
        // Popping the last open object of a streamed member means its value is complete. A nested
        // object ending leaves `member_open_` non-empty and delivers nothing.
        if (streaming() && member_open_.empty()) deliver();
        return true;
    }
    // No record reads an array's elements, so nothing inside an array is kept: the array stands as one node.
    // A document of many small array elements would otherwise cost a hundred times its size.
    bool start_array(std::size_t /*elements*/) {
        if (!enter()) return false;
        if (inside_array_ == 0) {
            JsonDocument::Node node;
            node.kind = JsonDocument::Kind::array;
            // Must run before `inside_array_` is raised, or add() would drop the array's own node.
            // When the array is a streamed member's value, add() delivers it right here, before
            // its elements are read.
            if (!add(std::move(node))) return false;
        }
        ++inside_array_;
        return true;
    }
    bool end_array() {
        --depth_;
        --inside_array_;
        return true;
    }
    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& failure) {
        error_ = failure.what();
        // Drop the library's "[json.exception.parse_error.101] " tag; the rest says where and what.
        if (error_.starts_with("[json.exception.")) {
            // Cuts at the first "] " instead of a fixed length, since the tag varies with the
            // exception: a number too large for a double is reported as out_of_range, not
            // parse_error.
            auto end = error_.find("] ");
            if (end != std::string::npos) error_.erase(0, end + 2);
        }
        return false;
    }

  private:
    // Level 64 is still accepted and the 65th opening bracket fails. Returning false makes the
    // reader stop without calling parse_error(), so the message set here is the one read()
    // reports.
    bool enter() {
        if (depth_ < kJsonMaxDepth) {
            ++depth_;
            return true;
        }
        error_ = "nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels";
        return false;
    }

    // Inside the streamed object: nodes go to the member's own document.
    bool streaming() const { return streaming_; }
    std::vector<JsonDocument::Node>& target() { return streaming() ? member_.nodes_ : document_.nodes_; }
    std::vector<std::size_t>& open() { return streaming() ? member_open_ : open_; }

    // Appends the node and links it to the innermost open object by index, since growth of the
    // array would invalidate pointers. For {"a":{"b":1}} the root is node 0 with member ("a", 1),
    // and node 1 has member ("b", 2).
    bool add(JsonDocument::Node node) {
        // Nulls, booleans and whole numbers inside an array are dropped here; the other handlers
        // check for themselves.
        if (inside_array_ > 0) return true;
        std::vector<JsonDocument::Node>& nodes = target();
        nodes.push_back(std::move(node));
        std::size_t index = nodes.size() - 1;
        const std::vector<std::size_t>& parents = open();
        if (!parents.empty()) {
            nodes[parents.back()].members.emplace_back(std::move(pending_key_), index);
            // A moved-from string has unspecified contents, so it is emptied explicitly.
            pending_key_.clear();
        } else if (streaming() && nodes[index].kind != JsonDocument::Kind::object) {
            // A member's value that is not an object is complete as soon as it is read.
            deliver();
        }
        return true;
    }

    // Hands over one finished member and empties its document, so that the next value again starts
    // at index 0, where root() looks. The sink must copy whatever it wants to keep.
    void deliver() {
        sink_->member(std::move(member_name_), member_);
        member_name_.clear();
        member_.nodes_.clear();
    }

    JsonDocument& document_;
    std::string_view streamed_key_;
    JsonMemberSink* sink_;
    // Objects being read outside any array: node indices of the document, and of the member's document.
    std::vector<std::size_t> open_;
    std::vector<std::size_t> member_open_;
    // Nesting depth of the streamed object while it is read, otherwise 0.
    std::size_t streaming_ = false;
    JsonDocument member_;
    std::string member_name_;
    std::size_t depth_ = 0;
    // Number of arrays open around the current event. Objects inside an array do not change it, so
    // everything down to the matching end_array() is skipped.
    std::size_t inside_array_ = 0;
    std::string pending_key_;
    std::string error_;
};

runtime::Result<JsonDocument> JsonDocument::read(std::string_view text, std::string_view streamed_key,
                                                 JsonMemberSink* sink) {
    JsonDocument document;
    JsonTreeBuilder builder(document, streamed_key, sink);
    try {
        bool complete = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
        // The check for an empty node list guarantees that a returned document has a node for
        // root() to refer to.
        if (!complete || document.nodes_.empty()) {
            return runtime::fail(builder.error().empty() ? std::string("not a JSON document")
                                                         : builder.error());
        }
    } catch (const std::exception& failure) {
        // An exception thrown by the sink, or by a failed allocation, also ends up here and
        // becomes an ordinary failure.
        return runtime::fail(failure.what());
    }
    return document;
}

runtime::Result<JsonDocument> JsonDocument::parse(std::string_view text) {
    return read(text, {}, nullptr);
}

runtime::Result<JsonDocument> JsonDocument::parse(std::string_view text, std::string_view streamed_key,
                                                  JsonMemberSink& sink) {
    return read(text, streamed_key, &sink);
}

namespace {

// Bytes of a multi-byte UTF-8 character fail the range test whether `char` is signed or not, so
// such text goes to the writer.
std::string json_quoted(std::string_view text) {
    // Printable ASCII other than the quote and the backslash stands as it is; anything else takes the
    // writer's escapes (and its replacement of invalid UTF-8).
    bool plain =
        std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
    if (plain) {
        std::string quoted;
        quoted.reserve(text.size() + 2);
        quoted.append(1, '"').append(text).append(1, '"');
        return quoted;
    }
    // The default error handler would throw on invalid UTF-8, and this runs while an error text is
    // being built. ASCII-only output is off, so valid accented letters stay readable.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Errors about the document itself have an empty location and end without an "at" part.
std::string at_suffix(std::string_view location) {
    return location.empty() ? std::string() : " at " + std::string(location);
}

// A floating-point literal without fraction or exponent is a whole number beyond 64 bits.
bool written_as_integer(std::string_view literal) {
    return literal.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

std::string describe_json_value(const JsonDocument::Node& node) {
    switch (node.kind) {
        case JsonDocument::Kind::null:
            return "null";
        case JsonDocument::Kind::boolean:
            return node.boolean ? "boolean `true`" : "boolean `false`";
        case JsonDocument::Kind::negative_integer:
            return "integer `" + std::to_string(node.negative_integer) + "`";
        case JsonDocument::Kind::unsigned_integer:
            return "integer `" + std::to_string(node.unsigned_integer) + "`";
        case JsonDocument::Kind::floating:
            // The literal is shown as it was written: 12.0 gives "floating point `12.0`", while
            // 18446744073709551616 gives "integer `18446744073709551616`".
            return (written_as_integer(node.text) ? "integer `" : "floating point `") + node.text + "`";
        case JsonDocument::Kind::string:
            return "string " + json_quoted(node.text);
        case JsonDocument::Kind::object:
            return "map";
        case JsonDocument::Kind::array:
            return "sequence";
    }
    return "value";
}

// The record keeps pointers to `document` and `node`, so the document must outlive it and stay in
// place. A record opened on a value passed to a JsonMemberSink is therefore usable only during
// that call.
runtime::Result<StrictObject> StrictObject::open(const JsonDocument& document, const JsonDocument::Node& node,
                                                 std::string location, std::string_view expected) {
    if (node.kind != JsonDocument::Kind::object) {
        return runtime::fail("invalid type: " + describe_json_value(node) + ", expected " +
                             std::string(expected) + at_suffix(location));
    }
    return StrictObject(document, node, std::move(location));
}

// Joins the bare name with a dot: `size` inside files."a" becomes files."a".size. Names taken from
// the data go through json_member_location(), which quotes them.
std::string StrictObject::field_location(std::string_view name) const {
    return location_.empty() ? std::string(name) : location_ + "." + std::string(name);
}

// The quotes keep a name with a dot in it, such as "a.zip", from reading as two levels.
std::string json_member_location(std::string_view location, std::string_view name) {
    return location.empty() ? json_quoted(name) : std::string(location) + "." + json_quoted(name);
}

// Goes on after the first match, because only a full pass can tell that the name is not doubled.
// The result points into the document's node array and shares its lifetime.
runtime::Result<const JsonDocument::Node*> StrictObject::field(std::string_view name) const {
    const JsonDocument::Node* found = nullptr;
    for (const auto& [member_name, index] : node_->members) {
        if (member_name != name) continue;
        if (found != nullptr) {
            return runtime::fail("duplicate field `" + std::string(name) + "`" + at_suffix(location_));
        }
        found = &document_->node(index);
    }
    if (found == nullptr)
        return runtime::fail("missing field `" + std::string(name) + "`" + at_suffix(location_));
    return found;
}

// Accepts only a literal without fraction or exponent that lies in 0..`max`. "invalid value" marks
// a whole number out of range, "invalid type" anything else: for a u32, 4294967296 is the former
// and 12.0 the latter.
runtime::Result<std::uint64_t> StrictObject::read_whole(std::string_view name, std::uint64_t max,
                                                        std::string_view type_name) const {
    auto value = field(name);
    if (!value) return runtime::fail(value.error());
    const JsonDocument::Node& node = **value;
    std::string expected = ", expected " + std::string(type_name) + at_suffix(field_location(name));
    switch (node.kind) {
        case JsonDocument::Kind::unsigned_integer:
            if (node.unsigned_integer > max)
                return runtime::fail("invalid value: " + describe_json_value(node) + expected);
            return node.unsigned_integer;
        // Zero written as "-0" was stored as unsigned, so what arrives here is below zero and out
        // of range for both callers.
        case JsonDocument::Kind::negative_integer:
            return runtime::fail("invalid value: " + describe_json_value(node) + expected);
        case JsonDocument::Kind::floating:
            // Such a literal did not fit 64 bits, so it exceeds any `max` and counts as a range
            // error, not a type error.
            if (written_as_integer(node.text)) {
                return runtime::fail("invalid value: " + describe_json_value(node) + expected);
            }
            return runtime::fail("invalid type: " + describe_json_value(node) + expected);
        default:
            return runtime::fail("invalid type: " + describe_json_value(node) + expected);
    }
}

runtime::Result<std::uint32_t> StrictObject::read_u32(std::string_view name) const {
    auto value = read_whole(name, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!value) return runtime::fail(value.error());
    // read_whole() has already bounded the value by the u32 maximum, so the cast loses nothing.
    return static_cast<std::uint32_t>(*value);
}

runtime::Result<std::uint64_t> StrictObject::read_u64(std::string_view name) const {
    return read_whole(name, std::numeric_limits<std::uint64_t>::max(), "u64");
}

runtime::Result<std::string> StrictObject::read_string(std::string_view name) const {
    auto value = field(name);
    if (!value) return runtime::fail(value.error());
    // Nothing is converted: the number 12 fails with "invalid type: integer `12`, expected a
    // string". An empty string passes.
    if ((*value)->kind != JsonDocument::Kind::string) {
        return runtime::fail("invalid type: " + describe_json_value(**value) + ", expected a string" +
                             at_suffix(field_location(name)));
    }
    return (*value)->text;
}

// Scans by itself instead of using field(), since a missing or doubled member must not fail the
// record here. The caller cannot tell those cases, or a value of another type, from an empty
// string.
std::string StrictObject::optional_string(std::string_view name) const {
    const JsonDocument::Node* found = nullptr;
    for (const auto& [member, index] : node_->members) {
        if (member != name) continue;
        if (found != nullptr) return {};
        found = &document_->node(index);
    }
    if (found == nullptr || found->kind != JsonDocument::Kind::string) return {};
    return found->text;
}

runtime::Result<StrictObject> StrictObject::read_object(std::string_view name,
                                                        std::string_view expected) const {
    auto value = field(name);
    if (!value) return runtime::fail(value.error());
    // The nested record refers to the same document, and its location is extended so that errors
    // inside it name the full path. A streamed object opens normally but has no members.
    return open(*document_, **value, field_location(name), expected);
}

}  // namespace downloader
