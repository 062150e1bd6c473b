// The gear table, made at compile time from a fixed seed (a change of seed would move every boundary, so it
// is part of the index format's version), and the normalized cut rule.
#include "downloader/chunking/content_cutter.h"

#include <array>

namespace downloader {
namespace {

constexpr std::array<std::uint64_t, 256> make_gear_table() {
    std::array<std::uint64_t, 256> table{};
    std::uint64_t state = 0x51756f7276696e43ull;  // splitmix64 from a fixed seed
    for (auto& value : table) {
        state += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        value = z ^ (z >> 31);
    }
    return table;
}

constexpr std::array<std::uint64_t, 256> gear = make_gear_table();

// A shifted gear hash holds the last 64 bytes in its top bits, so the masks test top bits.
constexpr std::uint64_t top_bits(std::uint32_t count) {
    return ~std::uint64_t{0} << (64 - count);
}
constexpr std::uint64_t strict_mask = top_bits(kChunkStrictBits);
constexpr std::uint64_t loose_mask = top_bits(kChunkLooseBits);

static_assert(kChunkMinSize < kChunkNormalSize && kChunkNormalSize < kChunkMaxSize);
static_assert(kChunkLooseBits < kChunkStrictBits && kChunkStrictBits < 64);

}  // namespace

ContentCutter::Step ContentCutter::feed(std::span<const std::uint8_t> piece) {
    std::size_t i = 0;
    const std::size_t size = piece.size();
    // The first bytes of a chunk never end it, so they are not hashed either.
    if (length_ < kChunkMinSize) {
        const std::size_t skip = std::min<std::size_t>(size, kChunkMinSize - length_);
        i = skip;
        length_ += static_cast<std::uint32_t>(skip);
        if (i == size) return {i, false};
    }
    std::uint64_t hash = hash_;
    std::uint32_t length = length_;
    auto cut = [&](std::size_t taken) {
        hash_ = 0;
        length_ = 0;
        return Step{taken, true};
    };
    while (i < size && length < kChunkNormalSize) {
        hash = (hash << 1) + gear[piece[i++]];
        ++length;
        if ((hash & strict_mask) == 0) return cut(i);
    }
    while (i < size && length < kChunkMaxSize) {
        hash = (hash << 1) + gear[piece[i++]];
        ++length;
        if ((hash & loose_mask) == 0) return cut(i);
    }
    if (length == kChunkMaxSize) return cut(i);
    hash_ = hash;
    length_ = length;
    return {i, false};
}

}  // namespace downloader
