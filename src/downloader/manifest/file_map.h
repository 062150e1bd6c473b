// A map from relative path to file record, laid out for hundreds of thousands of files: the records sit side
// by side in blocks in the order they were added, and a flat index of 32-bit hashes finds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "downloader/manifest/digest_text.h"

namespace downloader {

// One file: its length in bytes and its MD5 as 32 lower-case hex digits. Also the record of the local
// inventory and of the HD map manifest. `sha256` (64 lower-case hex digits) is what a signed manifest states
// beside the MD5; "" where the document has none (readers without content keys never look at it). Digests of
// their usual form are held as bytes, so that an entry needs no allocation of its own beside its path.
struct ManifestEntry {
    std::uint64_t size = 0;
    Md5Text hash;
    Sha256Text sha256;
    bool operator==(const ManifestEntry&) const = default;
};

// A path as a FileMap holds it: its length (4 bytes), its bytes and a terminating NUL in the map's own
// storage, valid while the entry is in the map, so that the path itself takes one pointer. Reads as a string
// view, and becomes a string where one is asked for.
class MapPath {
  public:
    MapPath() = default;

    operator std::string_view() const noexcept { return view(); }
    operator std::string() const { return str(); }
    std::string_view view() const noexcept { return {bytes_, size()}; }
    std::string str() const { return std::string(view()); }
    const char* data() const noexcept { return bytes_; }
    const char* c_str() const noexcept { return bytes_; }
    std::size_t size() const noexcept {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes_ - sizeof size, sizeof size);
        return size;
    }
    bool empty() const noexcept { return size() == 0; }

    friend bool operator==(const MapPath& left, const MapPath& right) noexcept {
        return left.view() == right.view();
    }
    friend bool operator==(const MapPath& left, std::string_view right) noexcept {
        return left.view() == right;
    }
    friend bool operator==(const MapPath& left, const std::string& right) noexcept {
        return left.view() == right;
    }
    friend bool operator==(const MapPath& left, const char* right) noexcept { return left.view() == right; }
    friend auto operator<=>(const MapPath& left, const MapPath& right) noexcept {
        return left.view() <=> right.view();
    }
    friend auto operator<=>(const MapPath& left, std::string_view right) noexcept {
        return left.view() <=> right;
    }
    friend std::string operator+(const MapPath& left, std::string_view right) {
        std::string joined(left.view());
        joined.append(right);
        return joined;
    }
    friend std::string operator+(const MapPath& left, const char* right) {
        return left + std::string_view(right);
    }
    friend std::string operator+(const MapPath& left, const std::string& right) {
        return left + std::string_view(right);
    }
    friend std::string operator+(std::string left, const MapPath& right) {
        left.append(right.view());
        return left;
    }
    friend std::string operator+(const char* left, const MapPath& right) { return std::string(left) + right; }
    friend std::string operator+(const MapPath& left, char right) {
        std::string joined(left.view());
        joined.push_back(right);
        return joined;
    }
    friend std::filesystem::path operator/(const std::filesystem::path& folder, const MapPath& path) {
        return folder / path.view();
    }
    friend std::ostream& operator<<(std::ostream& out, const MapPath& path) { return out << path.view(); }

  private:
    friend class FileMap;
    // `bytes` follows its length; every path a map is given is far below 4 GiB (a manifest has its cap, a
    // local path the system's).
    explicit MapPath(const char* bytes) noexcept : bytes_(bytes) {}
    static constexpr char kNoBytes[5] = {};
    const char* bytes_ = kNoBytes + 4;
};

// Relative path ("/" between folders, no leading "/") to entry, with the interface of the standard unordered
// map it stands in for: an entry stays where it is until it is erased or the map is cleared, whatever is
// added meanwhile, and iteration visits the entries in the order they were first added. Unlike a node-based
// map, walking every entry reads memory in order, and an entry costs no allocation of its own: its path is
// packed with the others in blocks of the map's own.
class FileMap {
  public:
    using key_type = MapPath;
    using mapped_type = ManifestEntry;
    using value_type = std::pair<const MapPath, ManifestEntry>;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = value_type&;
    using const_reference = const value_type&;

    template <bool Constant>
    class Iterator {
      public:
        using iterator_concept = std::forward_iterator_tag;
        using iterator_category = std::forward_iterator_tag;
        using value_type = FileMap::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Constant, const value_type&, value_type&>;
        using pointer = std::conditional_t<Constant, const value_type*, value_type*>;
        using Owner = std::conditional_t<Constant, const FileMap, FileMap>;

        Iterator() = default;
        Iterator(Owner* map, std::size_t at) : map_(map), at_(at) {}
        // A mutable iterator converts to a constant one.
        template <bool Other, typename = std::enable_if_t<Constant && !Other>>
        Iterator(const Iterator<Other>& other) : map_(other.map_), at_(other.at_) {}

        reference operator*() const { return map_->slot(at_); }
        pointer operator->() const { return &map_->slot(at_); }
        Iterator& operator++() {
            at_ = map_->next_live(at_ + 1);
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const Iterator& left, const Iterator& right) { return left.at_ == right.at_; }

      private:
        template <bool>
        friend class Iterator;
        friend class FileMap;
        Owner* map_ = nullptr;
        std::size_t at_ = 0;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    FileMap() = default;
    // Paths with their entries, as tests and small callers write them out.
    using Listed = std::pair<std::string_view, ManifestEntry>;
    FileMap(std::initializer_list<Listed> entries);
    FileMap& operator=(std::initializer_list<Listed> entries);
    FileMap(const FileMap& other);
    FileMap(FileMap&& other) noexcept;
    FileMap& operator=(const FileMap& other);
    FileMap& operator=(FileMap&& other) noexcept;
    ~FileMap();

    // The same paths with the same entries, whatever the order they were added in.
    bool operator==(const FileMap& other) const;

    std::size_t size() const { return live_; }
    bool empty() const { return live_ == 0; }
    // Room for `count` entries without growing the index or the block list again.
    void reserve(std::size_t count);
    void clear() noexcept;

    iterator begin() { return {this, next_live(0)}; }
    iterator end() { return {this, added_}; }
    const_iterator begin() const { return {this, next_live(0)}; }
    const_iterator end() const { return {this, added_}; }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }

    iterator find(std::string_view path);
    const_iterator find(std::string_view path) const;
    bool contains(std::string_view path) const { return locate(path, hash_of(path)).found != kNone; }
    std::size_t count(std::string_view path) const { return contains(path) ? 1 : 0; }
    // The entry at `path`; throws std::out_of_range, as the standard map does, when the path is not listed.
    ManifestEntry& at(std::string_view path) {
        return const_cast<ManifestEntry&>(std::as_const(*this).at(path));
    }
    const ManifestEntry& at(std::string_view path) const;
    ManifestEntry& operator[](std::string_view path) { return try_emplace(path).first->second; }

    // Adds the entry unless the path is listed; the entry at the path and whether it was added.
    template <typename... Entry>
    std::pair<iterator, bool> try_emplace(std::string_view path, Entry&&... entry) {
        const std::uint32_t hash = hash_of(path);
        const Place place = locate(path, hash);
        if (place.found != kNone) return {iterator(this, place.found), false};
        return {add(place, hash, path, ManifestEntry(std::forward<Entry>(entry)...)), true};
    }
    template <typename Path, typename... Entry>
    std::pair<iterator, bool> emplace(const Path& path, Entry&&... entry) {
        return try_emplace(std::string_view(path), std::forward<Entry>(entry)...);
    }
    std::pair<iterator, bool> insert(const value_type& entry) {
        return try_emplace(entry.first, entry.second);
    }
    // Adds the entry, or replaces the one the path already has.
    std::pair<iterator, bool> insert_or_assign(std::string_view path, ManifestEntry entry);

    // Removes the path's entry; how many were removed (0 or 1).
    std::size_t erase(std::string_view path);
    // Removes the entry and answers the one after it.
    iterator erase(const_iterator position);
    // Removes every entry `remove` holds true for; how many it removed.
    template <typename Predicate>
    friend std::size_t erase_if(FileMap& map, Predicate remove) {
        std::size_t removed = 0;
        for (std::size_t at = map.next_live(0); at < map.added_; at = map.next_live(at + 1)) {
            if (remove(std::as_const(map.slot(at)))) {
                map.drop(at);
                ++removed;
            }
        }
        return removed;
    }

  private:
    static constexpr std::size_t kBlockEntries = 1024;
    static constexpr std::size_t kPathBlockBytes = 64 * 1024;
    static constexpr std::uint32_t kNone = 0xFFFFFFFF;
    // An index slot: 0 for never used, 1 for an erased entry, else the entry's position + 2, beside the
    // entry's hash, which both places the entry and tells most other paths apart without reading them.
    struct IndexSlot {
        std::uint32_t entry = 0;
        std::uint32_t hash = 0;
    };
    struct Block;
    struct BlockFree {
        void operator()(Block* block) const noexcept;
    };
    // Where `path` is (`found`), else the index slot it would take.
    struct Place {
        std::uint32_t found = kNone;
        std::size_t free_slot = 0;
    };

    static std::uint32_t hash_of(std::string_view path);
    // Whether the index holds `slots` taken slots and stays at most seven eighths full: with eight slots to a
    // cache line, a look-up still reads one or two lines, and the index of a map built to its size is half
    // the size it would be at half full.
    bool fits(std::size_t slots) const { return slots * 8 <= index_.size() * 7; }
    Place locate(std::string_view path, std::uint32_t hash) const;
    iterator add(Place place, std::uint32_t hash, std::string_view path, ManifestEntry entry);
    // A copy of `path` in the map's own blocks of path bytes.
    MapPath keep_path(std::string_view path);
    void drop(std::size_t at) noexcept;
    void rebuild_index(std::size_t capacity);
    void copy_from(const FileMap& other);

    value_type& slot(std::size_t at) { return *pointer_to(at); }
    const value_type& slot(std::size_t at) const { return *pointer_to(at); }
    value_type* pointer_to(std::size_t at) const;
    std::size_t next_live(std::size_t at) const {
        while (at < added_ && !alive_[at]) ++at;
        return at;
    }

    std::vector<std::unique_ptr<Block, BlockFree>> blocks_;
    // The paths' bytes, each followed by a NUL; `path_room_` bytes are left at `path_next_`.
    std::vector<std::unique_ptr<char[]>> path_blocks_;
    char* path_next_ = nullptr;
    std::size_t path_room_ = 0;
    // One flag a position: false once its entry was erased.
    std::vector<bool> alive_;
    std::vector<IndexSlot> index_;
    std::size_t added_ = 0;
    std::size_t live_ = 0;
    // Index slots taken by an entry or left by an erased one.
    std::size_t used_slots_ = 0;
};

}  // namespace downloader
