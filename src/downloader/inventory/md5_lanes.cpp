// The compression function written once for N interleaved lanes; the compiler unrolls all 64 steps, so each
// lane's words stay in registers and the processor overlaps the lanes' dependency chains.
#include "downloader/inventory/md5_lanes.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace downloader {
namespace {

using Word = std::uint32_t;
using State = std::array<Word, 4>;

// floor(|sin(i + 1)| * 2^32)
constexpr std::array<Word, 64> sines{
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// One row per round of 16 steps, its four rotations repeating every four steps: step 17 is in
// round 1 at column 1 and rotates by 9.
constexpr int rotations[4][4]{{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

constexpr State initial_state{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// Assembles the word byte by byte, so the result does not depend on the processor's byte order and
// the block needs no alignment: bytes 01 02 03 04 give 0x04030201.
constexpr Word little_endian_word(const unsigned char* bytes) {
    return Word{bytes[0]} | Word{bytes[1]} << 8 | Word{bytes[2]} << 16 | Word{bytes[3]} << 24;
}

template <std::size_t Lanes>
[[gnu::always_inline]] inline void compress(State* const* states, const unsigned char* const* blocks) {
    Word a[Lanes], b[Lanes], c[Lanes], d[Lanes];
    for (std::size_t lane = 0; lane < Lanes; ++lane) {
        a[lane] = (*states[lane])[0];
        b[lane] = (*states[lane])[1];
        c[lane] = (*states[lane])[2];
        d[lane] = (*states[lane])[3];
    }
#pragma GCC unroll 64
    for (int step = 0; step < 64; ++step) {
        const int round = step / 16;
        // Each round reads all 16 message words once, in its own order: step 17 takes word (5 * 17
        // + 1) % 16 = 6, and step 35 takes word (3 * 35 + 5) % 16 = 14.
        const int word = round == 0   ? step
                         : round == 1 ? (5 * step + 1) % 16
                         : round == 2 ? (3 * step + 5) % 16
                                      : (7 * step) % 16;
        const int rotation = rotations[round][step % 4];
#pragma GCC unroll 2
        for (std::size_t lane = 0; lane < Lanes; ++lane) {
            // The message word and constant are added first: they do not wait on the previous step.
            Word sum = a[lane] + (sines[step] + little_endian_word(blocks[lane] + 4 * word));
            if (round == 0) {
                // Selects c where b has a one bit and d where it has a zero, without needing a
                // complement.
                sum += d[lane] ^ (b[lane] & (c[lane] ^ d[lane]));
            } else if (round == 1) {
                // The two halves of this selection never have a one bit in the same place, so
                // adding them one after the other equals adding their OR.
                sum += ~d[lane] & c[lane];
                sum += d[lane] & b[lane];
            } else if (round == 2) {
                sum += b[lane] ^ (c[lane] ^ d[lane]);
            } else {
                sum += c[lane] ^ (b[lane] | ~d[lane]);
            }
            // The roles shift by one each step. The order matters: each variable is copied onward
            // before it is overwritten, and b is still the old value when the rotated sum is added
            // to it.
            a[lane] = d[lane];
            d[lane] = c[lane];
            c[lane] = b[lane];
            b[lane] = b[lane] + std::rotl(sum, rotation);
        }
    }
    for (std::size_t lane = 0; lane < Lanes; ++lane) {
        (*states[lane])[0] += a[lane];
        (*states[lane])[1] += b[lane];
        (*states[lane])[2] += c[lane];
        (*states[lane])[3] += d[lane];
    }
}

[[gnu::noinline]] void compress_one(State& state, const unsigned char* block) {
    State* states[1] = {&state};
    const unsigned char* blocks[1] = {block};
    compress<1>(states, blocks);
}

[[gnu::noinline]] void compress_two(State& first, const unsigned char* first_block, State& second,
                                    const unsigned char* second_block) {
    State* states[2] = {&first, &second};
    const unsigned char* blocks[2] = {first_block, second_block};
    compress<2>(states, blocks);
}

const unsigned char* as_bytes(std::string_view bytes) {
    return reinterpret_cast<const unsigned char*>(bytes.data());
}

}  // namespace

void Md5Lane::reset() {
    state_ = initial_state;
    pending_size_ = 0;
    length_ = 0;
}

const unsigned char* Md5Lane::next_block(std::string_view& bytes) {
    // With nothing pending, a whole block is used where it lies in the caller's memory, without a
    // copy. The returned pointer is then valid only as long as that memory is.
    if (pending_size_ == 0 && bytes.size() >= block_size) {
        const unsigned char* block = as_bytes(bytes);
        bytes.remove_prefix(block_size);
        length_ += block_size;
        return block;
    }
    const std::size_t taken = std::min(block_size - pending_size_, bytes.size());
    std::memcpy(pending_.data() + pending_size_, bytes.data(), taken);
    bytes.remove_prefix(taken);
    length_ += taken;
    pending_size_ += taken;
    if (pending_size_ < block_size) return nullptr;
    // The buffer counts as empty from here, but its bytes stay intact until the next call, so the
    // caller must compress the returned block before asking for another.
    pending_size_ = 0;
    return pending_.data();
}

void Md5Lane::update(std::string_view bytes) {
    while (const unsigned char* block = next_block(bytes)) compress_one(state_, block);
}

void update_together(Md5Lane& a, std::string_view& a_bytes, Md5Lane& b, std::string_view& b_bytes) {
    while (true) {
        const unsigned char* a_block = a.next_block(a_bytes);
        const unsigned char* b_block = b.next_block(b_bytes);
        if (a_block != nullptr && b_block != nullptr) {
            compress_two(a.state_, a_block, b.state_, b_block);
            continue;
        }
        // At most one of the two blocks is present here. It has already been removed from its
        // view, so it must be compressed now or it would be lost; whatever remains in that view is
        // left to the caller.
        if (a_block != nullptr) compress_one(a.state_, a_block);
        if (b_block != nullptr) compress_one(b.state_, b_block);
        return;
    }
}

std::string Md5Lane::finish() {
    // Taken before the padding is fed, because update adds the padding to length_ too.
    const std::uint64_t bits = length_ * 8;
    // Two blocks are enough, as padding is between 1 and 64 bytes and the length takes 8. With 55
    // bytes pending, padding is 1 and 55 + 1 + 8 = 64; with 56 pending the length no longer fits,
    // so padding is 64 and 56 + 64 + 8 = 128.
    std::array<unsigned char, 2 * block_size> tail{};
    tail[0] = 0x80;
    // Pads to 8 bytes short of a whole block, then the length in bits, least significant byte first.
    const std::size_t padding = (block_size + 55 - pending_size_) % block_size + 1;
    for (std::size_t i = 0; i < 8; ++i) tail[padding + i] = static_cast<unsigned char>(bits >> (8 * i));
    // This always ends on a block boundary, so every byte has been compressed into state_ before
    // it is read below.
    update(std::string_view(reinterpret_cast<const char*>(tail.data()), padding + 8));

    static constexpr char hex_digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    // Each word is written lowest byte first, mirroring how message words are read: 0x67452301
    // comes out as 01234567.
    for (const Word word : state_) {
        for (int byte = 0; byte < 4; ++byte) {
            const unsigned value = (word >> (8 * byte)) & 0xff;
            text.push_back(hex_digits[value >> 4]);
            text.push_back(hex_digits[value & 0x0f]);
        }
    }
    reset();
    return text;
}

}  // namespace downloader
