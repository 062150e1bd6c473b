// The path map's blocks of entries and its flat hash index.
#include "downloader/manifest/file_map.h"

#include <bit>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>

namespace downloader {

// Raw room for a block of entries, constructed one at a time as they are added.
struct FileMap::Block {
    // Deleting a block runs no entry destructors, because to the compiler it is only bytes. Live
    // entries must be destroyed first, as `clear` does.
    alignas(value_type) unsigned char bytes[kBlockEntries * sizeof(value_type)];
};

// Defined here because `Block` is an incomplete type in the header and can only be deleted where
// its definition is visible.
void FileMap::BlockFree::operator()(Block* block) const noexcept {
    delete block;
}

FileMap::FileMap(std::initializer_list<Listed> entries) {
    *this = entries;
}

// A path listed twice keeps its first position and takes its last entry.
FileMap& FileMap::operator=(std::initializer_list<Listed> entries) {
    clear();
    reserve(entries.size());
    for (const Listed& entry : entries) insert_or_assign(entry.first, entry.second);
    return *this;
}

FileMap::FileMap(const FileMap& other) {
    copy_from(other);
}

// Only the block pointers change hands, so entries and path bytes keep their addresses. Iterators
// do not follow, since they hold the address of the map they came from.
FileMap::FileMap(FileMap&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      path_blocks_(std::move(other.path_blocks_)),
      path_next_(std::exchange(other.path_next_, nullptr)),
      path_room_(std::exchange(other.path_room_, 0)),
      alive_(std::move(other.alive_)),
      index_(std::move(other.index_)),
      added_(std::exchange(other.added_, 0)),
      live_(std::exchange(other.live_, 0)),
      used_slots_(std::exchange(other.used_slots_, 0)) {
    // A moved-from vector is only promised to be valid, not empty. Clearing them, with the
    // counters set to zero above, leaves `other` a usable empty map.
    other.blocks_.clear();
    other.path_blocks_.clear();
    other.alive_.clear();
    other.index_.clear();
}

FileMap& FileMap::operator=(const FileMap& other) {
    if (this != &other) {
        clear();
        copy_from(other);
    }
    return *this;
}

FileMap& FileMap::operator=(FileMap&& other) noexcept {
    if (this != &other) {
        // The old entries have to be destroyed before the block list is overwritten, which would
        // free their memory without running destructors.
        clear();
        blocks_ = std::move(other.blocks_);
        path_blocks_ = std::move(other.path_blocks_);
        path_next_ = std::exchange(other.path_next_, nullptr);
        path_room_ = std::exchange(other.path_room_, 0);
        alive_ = std::move(other.alive_);
        index_ = std::move(other.index_);
        added_ = std::exchange(other.added_, 0);
        live_ = std::exchange(other.live_, 0);
        used_slots_ = std::exchange(other.used_slots_, 0);
        other.blocks_.clear();
        other.path_blocks_.clear();
        other.alive_.clear();
        other.index_.clear();
    }
    return *this;
}

FileMap::~FileMap() {
    clear();
}

// Adds the live entries afresh, so the copy has the same order but none of the gaps or path bytes
// that erased entries left behind.
void FileMap::copy_from(const FileMap& other) {
    reserve(other.size());
    for (const value_type& entry : other) insert_or_assign(entry.first, entry.second);
}

// Paths are unique within a map, so equal sizes and every path of this one found in the other are
// enough; no second pass is needed.
bool FileMap::operator==(const FileMap& other) const {
    if (size() != other.size()) return false;
    for (const value_type& entry : *this) {
        const auto theirs = other.find(entry.first);
        if (theirs == other.end() || !(theirs->second == entry.second)) return false;
    }
    return true;
}

void FileMap::clear() noexcept {
    // Must come first: the walk needs `alive_`, `added_` and the blocks, all of which are reset
    // below.
    for (std::size_t at = next_live(0); at < added_; at = next_live(at + 1)) pointer_to(at)->~value_type();
    blocks_.clear();
    path_blocks_.clear();
    path_next_ = nullptr;
    path_room_ = 0;
    alive_.clear();
    index_.clear();
    added_ = 0;
    live_ = 0;
    used_slots_ = 0;
}

// Position 2050 is in block 2 (2050 / 1024) at offset 2. The position may be one whose entry is
// not constructed yet, as in `add`.
FileMap::value_type* FileMap::pointer_to(std::size_t at) const {
    Block& block = *blocks_[at / kBlockEntries];
    return std::launder(reinterpret_cast<value_type*>(block.bytes) + at % kBlockEntries);
}

// Folds the upper half into the lower, so that all 64 bits have a say in the 32 that are kept.
std::uint32_t FileMap::hash_of(std::string_view path) {
    const std::uint64_t hash = std::hash<std::string_view>{}(path);
    return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

// Only the block list gets room here; the blocks themselves are allocated as entries arrive. For
// 1000 entries the index needs at least 1143 slots and gets 2048, the next power of two.
void FileMap::reserve(std::size_t count) {
    blocks_.reserve((count + kBlockEntries - 1) / kBlockEntries);
    alive_.reserve(count);
    if (!fits(count)) rebuild_index(std::bit_ceil(std::max<std::size_t>(16, count * 8 / 7 + 1)));
}

// `capacity` must be a power of two, for the mask, and larger than the number of live entries, so
// that probing meets an empty slot. The stored hashes suffice to place the slots without reading a
// path. Marks of erased entries are left out, which is why the used count falls back to `live_`.
void FileMap::rebuild_index(std::size_t capacity) {
    std::vector<IndexSlot> index(capacity);
    const std::size_t mask = capacity - 1;
    for (const IndexSlot& slot : index_) {
        if (slot.entry < 2) continue;
        std::size_t at = slot.hash & mask;
        while (index[at].entry != 0) at = (at + 1) & mask;
        index[at] = slot;
    }
    index_ = std::move(index);
    used_slots_ = live_;
}

// Probes linearly from the hash's slot until it meets the path or a never-used slot; the limit in
// `fits` ensures that such a slot exists. With no index yet, `free_slot` is meaningless, and `add`
// builds an index before using it.
FileMap::Place FileMap::locate(std::string_view path, std::uint32_t hash) const {
    Place place;
    if (index_.empty()) return place;
    const std::size_t mask = index_.size() - 1;
    bool have_free = false;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const IndexSlot& slot = index_[at];
        if (slot.entry == 0) {
            if (!have_free) place.free_slot = at;
            return place;
        }
        // The first erased slot is remembered for reuse, but the search goes on, since the path
        // may still sit further along the chain.
        if (slot.entry == 1) {
            if (!have_free) place.free_slot = at;
            have_free = true;
            continue;
        }
        if (slot.hash == hash && pointer_to(slot.entry - 2)->first == path) {
            place.found = slot.entry - 2;
            return place;
        }
    }
}

FileMap::iterator FileMap::find(std::string_view path) {
    const Place place = locate(path, hash_of(path));
    // An absent path gives position `added_`, which equals `end()` only until the next entry is
    // added.
    return {this, place.found == kNone ? added_ : place.found};
}

FileMap::const_iterator FileMap::find(std::string_view path) const {
    const Place place = locate(path, hash_of(path));
    return {this, place.found == kNone ? added_ : place.found};
}

// Stores length, bytes and NUL in one run and returns a pointer just past the length: "a/b" takes
// 4 + 3 + 1 = 8 bytes. Erasing an entry does not give these bytes back; they stay until the map is
// cleared.
MapPath FileMap::keep_path(std::string_view path) {
    const auto size = static_cast<std::uint32_t>(path.size());
    const std::size_t needed = sizeof size + path.size() + 1;
    char* at = nullptr;
    if (needed > kPathBlockBytes / 8) {
        // A long path has a block of its own, so the shared ones are not left mostly empty.
        path_blocks_.emplace_back(new char[needed]);
        at = path_blocks_.back().get();
    } else {
        // What is left of the previous shared block is abandoned; it is less than `needed`, so
        // under 8 KiB.
        if (needed > path_room_) {
            path_blocks_.emplace_back(new char[kPathBlockBytes]);
            path_next_ = path_blocks_.back().get();
            path_room_ = kPathBlockBytes;
        }
        at = path_next_;
        path_next_ += needed;
        path_room_ -= needed;
    }
    std::memcpy(at, &size, sizeof size);
    at += sizeof size;
    std::memcpy(at, path.data(), path.size());
    at[path.size()] = '\0';
    return MapPath(at);
}

const ManifestEntry& FileMap::at(std::string_view path) const {
    const Place place = locate(path, hash_of(path));
    if (place.found == kNone) throw std::out_of_range("no entry for " + std::string(path));
    return slot(place.found).second;
}

FileMap::iterator FileMap::add(Place place, std::uint32_t hash, std::string_view path, ManifestEntry entry) {
    // With 16 slots, 14 may be used; the next add rebuilds to 32 if all 14 are live. If only 3 are
    // live, it rebuilds at 16 and merely sheds the erased marks. Either way slots move, so `place`
    // has to be looked up again.
    if (!fits(used_slots_ + 1)) {
        rebuild_index(std::bit_ceil(std::max<std::size_t>(16, (live_ + 1) * 2)));
        place = locate(path, hash);
    }
    // `added_` does not fall when entries are erased, so positions are not reused and iteration
    // keeps the order of adding.
    if (added_ == blocks_.size() * kBlockEntries) blocks_.emplace_back(new Block);
    const std::size_t at = added_;
    new (pointer_to(at)) value_type(keep_path(path), std::move(entry));
    alive_.push_back(true);
    ++added_;
    ++live_;
    IndexSlot& slot = index_[place.free_slot];
    // A reused erased slot was already counted.
    if (slot.entry == 0) ++used_slots_;
    slot = {static_cast<std::uint32_t>(at + 2), hash};
    return {this, at};
}

std::pair<FileMap::iterator, bool> FileMap::insert_or_assign(std::string_view path, ManifestEntry entry) {
    const std::uint32_t hash = hash_of(path);
    const Place place = locate(path, hash);
    if (place.found != kNone) {
        slot(place.found).second = std::move(entry);
        return {iterator(this, place.found), false};
    }
    return {add(place, hash, path, std::move(entry)), true};
}

// `at` must be a live position: the loop has no other way to end than finding its slot.
void FileMap::drop(std::size_t at) noexcept {
    const std::string_view path = pointer_to(at)->first;
    const std::size_t mask = index_.size() - 1;
    for (std::size_t probe = hash_of(path) & mask;; probe = (probe + 1) & mask) {
        if (index_[probe].entry == at + 2) {
            // Marked erased rather than never used, because a 0 here would cut the probe chain and
            // hide entries placed beyond it. The slot therefore still counts in `used_slots_`.
            index_[probe].entry = 1;
            break;
        }
    }
    pointer_to(at)->~value_type();
    alive_[at] = false;
    --live_;
}

std::size_t FileMap::erase(std::string_view path) {
    const Place place = locate(path, hash_of(path));
    if (place.found == kNone) return 0;
    drop(place.found);
    return 1;
}

// `position` must name a live entry, not `end()`. Nothing moves, so other iterators stay valid.
FileMap::iterator FileMap::erase(const_iterator position) {
    drop(position.at_);
    return {this, next_live(position.at_ + 1)};
}

}  // namespace downloader
