// An ordered JSON tree built from the reader's events, members appended in document order.
#include "lib/args_json.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace launcher_lib {
namespace {

using Json = nlohmann::ordered_json;

// The member at `position` (ordered_json's own subscript takes a name).
const Json::object_t::value_type& member_at(const Json::object_t& members, std::size_t position) {
    return *(members.begin() + static_cast<std::ptrdiff_t>(position));
}

// The members of one object under construction, by position, hashed by name: the index of an object with
// many members.
class MemberIndex {
  public:
    MemberIndex(const Json::object_t& members, std::size_t* comparisons)
        : positions_(0, Hash{&members}, Equal{&members, comparisons}) {}

    // The position of `name`, when an earlier member has it.
    const std::size_t* find(std::string_view name) const {
        auto found = positions_.find(name);
        return found == positions_.end() ? nullptr : &*found;
    }
    void add(std::size_t position) { positions_.insert(position); }

  private:
    struct Hash {
        using is_transparent = void;
        const Json::object_t* members;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
        std::size_t operator()(std::size_t position) const {
            return (*this)(member_at(*members, position).first);
        }
    };
    struct Equal {
        using is_transparent = void;
        const Json::object_t* members;
        std::size_t* comparisons;
        bool same(std::string_view a, std::string_view b) const {
            if (comparisons) ++*comparisons;
            return a == b;
        }
        std::string_view name(std::size_t position) const { return member_at(*members, position).first; }
        bool operator()(std::size_t a, std::size_t b) const { return same(name(a), name(b)); }
        bool operator()(std::string_view a, std::size_t b) const { return same(a, name(b)); }
        bool operator()(std::size_t a, std::string_view b) const { return same(name(a), b); }
    };
    std::unordered_set<std::size_t, Hash, Equal> positions_;
};

class OrderedTreeBuilder {
  public:
    explicit OrderedTreeBuilder(std::size_t* comparisons) : comparisons_(comparisons) {}

    Json& root() { return root_; }
    const std::string& error() const { return error_; }

    bool null() { return place(Json(nullptr)) != nullptr; }
    bool boolean(bool value) { return place(Json(value)) != nullptr; }
    bool number_integer(Json::number_integer_t value) { return place(Json(value)) != nullptr; }
    bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)) != nullptr; }
    bool number_float(Json::number_float_t value, const Json::string_t&) {
        return place(Json(value)) != nullptr;
    }
    bool string(Json::string_t& value) { return place(Json(std::move(value))) != nullptr; }
    bool binary(Json::binary_t& value) { return place(Json(Json::binary_t(std::move(value)))) != nullptr; }

    bool start_object(std::size_t) {
        if (!may_open()) return false;
        open_.push_back({place(Json::object()), nullptr});
        return true;
    }
    bool key(Json::string_t& name) {
        Open& object = open_.back();
        auto& members = object.value->get_ref<Json::object_t&>();
        // A name written again keeps its first place and takes the value written last.
        if (const std::size_t* earlier = find(object, name)) {
            pending_ = &(members.begin() + static_cast<std::ptrdiff_t>(*earlier))->second;
            return true;
        }
        members.emplace_back(std::move(name), nullptr);
        if (object.index) {
            object.index->add(members.size() - 1);
        } else if (members.size() > kIndexedObjectMembers) {
            object.index = std::make_unique<MemberIndex>(members, comparisons_);
            for (std::size_t position = 0; position < members.size(); ++position) object.index->add(position);
        }
        pending_ = &members.back().second;
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (!may_open()) return false;
        open_.push_back({place(Json::array()), nullptr});
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& failure) {
        error_ = failure.what();
        return false;
    }

  private:
    // Later steps walk the tree recursively (dumping it, say), so a message may not nest without bound.
    bool may_open() {
        if (open_.size() < kArgsMaxDepth) return true;
        error_ = std::string(kArgsTooDeep);
        return false;
    }

    struct Open {
        Json* value;
        std::unique_ptr<MemberIndex> index;
    };

    const std::size_t* find(const Open& object, std::string_view name) {
        if (object.index) return object.index->find(name);
        const auto& members = object.value->get_ref<const Json::object_t&>();
        for (std::size_t position = 0; position < members.size(); ++position) {
            if (comparisons_) ++*comparisons_;
            if (member_at(members, position).first == name) {
                found_ = position;
                return &found_;
            }
        }
        return nullptr;
    }

    // Puts `value` where the document has it: the root, the next element of the open array, or the value of
    // the member just named. The container being filled never moves while it is open: its parent takes no
    // other member until it is closed.
    Json* place(Json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *open_.back().value;
        if (parent.is_array()) {
            auto& elements = parent.get_ref<Json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *pending_ = std::move(value);
        return pending_;
    }

    std::size_t* comparisons_;
    Json root_;
    std::vector<Open> open_;
    Json* pending_ = nullptr;
    std::size_t found_ = 0;
    std::string error_;
};

}  // namespace

runtime::Result<Json> parse_args_json(std::string_view text, std::size_t* name_comparisons) {
    OrderedTreeBuilder builder(name_comparisons);
    try {
        if (!Json::sax_parse(text.begin(), text.end(), &builder)) return runtime::fail(builder.error());
    } catch (const std::exception& failure) {
        return runtime::fail(failure.what());
    }
    return std::move(builder.root());
}

}  // namespace launcher_lib
