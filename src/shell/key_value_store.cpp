// Loading, changing and saving one store file.
#include "shell/key_value_store.h"

#include <fstream>
#include <iostream>
#include <iterator>

#include "shell/atomic_file.h"

namespace shell {

// Keeps a JSON object in memory as the working copy of one file. Construction copies the defaults,
// or an empty object if they aren't an object, and doesn't touch the disk, so reload() must run
// before saved entries are visible. Edits change only memory and raise dirty_, which a successful
// save() or reload() lowers. Calling save() before reload() would replace the file's contents with
// the defaults.
KeyValueStore::KeyValueStore(std::filesystem::path file, Json defaults)
    : file_(std::move(file)), defaults_(defaults.is_object() ? std::move(defaults) : Json::object()) {
    entries_ = defaults_;
}

runtime::Status KeyValueStore::reload() {
    std::error_code error;
    // With no file yet, the store holds the defaults rather than nothing.
    if (!std::filesystem::exists(file_, error)) {
        entries_ = defaults_;
        dirty_ = false;
        return {};
    }
    std::ifstream in(file_, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that can't be opened sets failbit without eofbit, so it is reported here; otherwise
    // its empty text would fail to parse and the file would be set aside as corrupt.
    if (!in.good() && !in.eof()) return runtime::fail("Failed to read " + file_.string());
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        auto aside = file_;
        aside += ".corrupt";
        std::filesystem::rename(file_, aside, error);
        std::cerr << "store: " << file_.string() << " is not a JSON object; set aside as " << aside.string()
                  << " and starting from defaults\n";
        entries_ = defaults_;
    } else {
        // The file replaces the defaults whole, with no merge: a default key absent from the file
        // stays absent.
        entries_ = std::move(parsed);
    }
    dirty_ = false;
    return {};
}

runtime::Status KeyValueStore::save() {
    // The replace handler swaps invalid UTF-8 for U+FFFD, where the default handler would throw.
    auto text = entries_.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    auto written = write_file_atomically(file_, text);
    // Returning early leaves dirty_ set, so the changes still count as unsaved.
    if (!written) return written;
    dirty_ = false;
    return {};
}

std::optional<KeyValueStore::Json> KeyValueStore::get(const std::string& key) const {
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    return *found;
}

void KeyValueStore::set(const std::string& key, Json value) {
    // An existing key keeps its position; a new one goes last.
    entries_[key] = std::move(value);
    dirty_ = true;
}

bool KeyValueStore::has(const std::string& key) const {
    return entries_.contains(key);
}

bool KeyValueStore::erase(const std::string& key) {
    bool existed = entries_.erase(key) > 0;
    if (existed) dirty_ = true;
    return existed;
}

void KeyValueStore::clear() {
    entries_ = Json::object();
    dirty_ = true;
}

void KeyValueStore::reset() {
    entries_ = defaults_;
    dirty_ = true;
}

std::vector<std::string> KeyValueStore::keys() const {
    std::vector<std::string> out;
    for (const auto& [key, value] : entries_.items()) out.push_back(key);
    return out;
}

std::vector<KeyValueStore::Json> KeyValueStore::values() const {
    std::vector<Json> out;
    for (const auto& [key, value] : entries_.items()) out.push_back(value);
    return out;
}

KeyValueStore::Json KeyValueStore::entries() const {
    Json out = Json::array();
    // {"a":1,"b":2} becomes [["a",1],["b",2]].
    for (const auto& [key, value] : entries_.items()) out.push_back(Json::array({key, value}));
    return out;
}

std::size_t KeyValueStore::length() const {
    return entries_.size();
}

}  // namespace shell
