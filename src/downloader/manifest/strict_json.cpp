// A JSON tree that keeps doubled member names, and record reading with exact errors.
#include "downloader/manifest/strict_json.h"

#include <exception>
#include <limits>
#include <nlohmann/json.hpp>

namespace downloader {

// Receives the reader's events and appends nodes to the document's flat array.
class JsonTreeBuilder {
  public:
    using json = nlohmann::json;

    explicit JsonTreeBuilder(JsonDocument& document) : nodes_(document.nodes_) {}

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
    bool binary(json::binary_t& /*value*/) { return false; }
    bool start_object(std::size_t /*elements*/) {
        if (!enter()) return false;
        if (inside_array_ > 0) return true;
        JsonDocument::Node node;
        node.kind = JsonDocument::Kind::object;
        if (!add(std::move(node))) return false;
        open_.push_back(nodes_.size() - 1);
        return true;
    }
    bool key(json::string_t& name) {
        if (inside_array_ == 0) pending_key_ = std::move(name);
        return true;
    }
    bool end_object() {
        --depth_;
        if (inside_array_ == 0) open_.pop_back();
        return true;
    }
    // No record reads an array's elements, so nothing inside an array is kept: the array stands as one node.
    // A document of many small array elements would otherwise cost a hundred times its size.
    bool start_array(std::size_t /*elements*/) {
        if (!enter()) return false;
        if (inside_array_ == 0) {
            JsonDocument::Node node;
            node.kind = JsonDocument::Kind::array;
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
            auto end = error_.find("] ");
            if (end != std::string::npos) error_.erase(0, end + 2);
        }
        return false;
    }

  private:
    bool enter() {
        if (depth_ < kJsonMaxDepth) {
            ++depth_;
            return true;
        }
        error_ = "nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels";
        return false;
    }

    bool add(JsonDocument::Node node) {
        if (inside_array_ > 0) return true;
        nodes_.push_back(std::move(node));
        std::size_t index = nodes_.size() - 1;
        if (open_.empty()) return true;
        JsonDocument::Node& parent = nodes_[open_.back()];
        if (parent.kind == JsonDocument::Kind::object) {
            parent.members.emplace_back(std::move(pending_key_), index);
            pending_key_.clear();
        }
        return true;
    }

    std::vector<JsonDocument::Node>& nodes_;
    // Objects being read, outside any array.
    std::vector<std::size_t> open_;
    std::size_t depth_ = 0;
    std::size_t inside_array_ = 0;
    std::string pending_key_;
    std::string error_;
};

runtime::Result<JsonDocument> JsonDocument::parse(std::string_view text) {
    JsonDocument document;
    JsonTreeBuilder builder(document);
    try {
        bool complete = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
        if (!complete || document.nodes_.empty()) {
            return runtime::fail(builder.error().empty() ? std::string("not a JSON document")
                                                         : builder.error());
        }
    } catch (const std::exception& failure) {
        return runtime::fail(failure.what());
    }
    return document;
}

namespace {

std::string json_quoted(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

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

runtime::Result<StrictObject> StrictObject::open(const JsonDocument& document, const JsonDocument::Node& node,
                                                 std::string location, std::string_view expected) {
    if (node.kind != JsonDocument::Kind::object) {
        return runtime::fail("invalid type: " + describe_json_value(node) + ", expected " +
                             std::string(expected) + at_suffix(location));
    }
    return StrictObject(document, node, std::move(location));
}

std::string StrictObject::field_location(std::string_view name) const {
    return location_.empty() ? std::string(name) : location_ + "." + std::string(name);
}

std::string StrictObject::member_location(std::string_view name) const {
    return location_.empty() ? json_quoted(name) : location_ + "." + json_quoted(name);
}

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
        case JsonDocument::Kind::negative_integer:
            return runtime::fail("invalid value: " + describe_json_value(node) + expected);
        case JsonDocument::Kind::floating:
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
    return static_cast<std::uint32_t>(*value);
}

runtime::Result<std::uint64_t> StrictObject::read_u64(std::string_view name) const {
    return read_whole(name, std::numeric_limits<std::uint64_t>::max(), "u64");
}

runtime::Result<std::string> StrictObject::read_string(std::string_view name) const {
    auto value = field(name);
    if (!value) return runtime::fail(value.error());
    if ((*value)->kind != JsonDocument::Kind::string) {
        return runtime::fail("invalid type: " + describe_json_value(**value) + ", expected a string" +
                             at_suffix(field_location(name)));
    }
    return (*value)->text;
}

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
    return open(*document_, **value, field_location(name), expected);
}

}  // namespace downloader
