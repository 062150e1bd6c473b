// One page-side key-value store: a JSON object kept in memory and saved to one file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace shell {

// Not thread-safe; the store service serialises access. A missing file is an empty store. A file that is
// not a JSON object is set aside as "<file>.corrupt" (replacing an older one), a warning goes to standard
// error, and the store starts from its defaults.
class KeyValueStore {
  public:
    using Json = nlohmann::ordered_json;

    KeyValueStore(std::filesystem::path file, Json defaults);

    // Re-reads the file, dropping unsaved changes. Fails only when the file exists but cannot be read.
    runtime::Status reload();
    // Writes every entry now (atomically); clears the unsaved flag.
    runtime::Status save();

    std::optional<Json> get(const std::string& key) const;
    void set(const std::string& key, Json value);
    bool has(const std::string& key) const;
    // Whether the key existed.
    bool erase(const std::string& key);
    void clear();
    // Back to the defaults given at construction.
    void reset();
    std::vector<std::string> keys() const;
    std::vector<Json> values() const;
    // [key, value] pairs in insertion order.
    Json entries() const;
    std::size_t length() const;

    bool has_unsaved_changes() const { return dirty_; }
    const std::filesystem::path& file() const { return file_; }

  private:
    std::filesystem::path file_;
    Json defaults_;
    Json entries_ = Json::object();
    bool dirty_ = false;
};

}  // namespace shell
