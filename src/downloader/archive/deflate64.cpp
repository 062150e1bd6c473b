// Deflate64 decoding: canonical Huffman blocks over a 64 KiB sliding window.
#include "downloader/archive/deflate64.h"

#include <algorithm>
#include <cstring>

namespace downloader {
namespace {

// Turns a Deflate64 stream into bytes on demand. read() is a state machine that stops when the
// caller's span is full and resumes at the next call, since the state and the counts left to store
// or copy are members. A block header sets up either a stored length or the two Huffman codes,
// which then yield literals and copies out of the window. Compressed bytes pass from input_
// through in_buffer_ into bit_buffer_, lowest bits first, which refill, bits and decode share.
// Each output byte goes through put, which keeps the window and total_out_ in step.
constexpr std::size_t window_size = 1u << 16;
constexpr std::size_t window_mask = window_size - 1;
constexpr std::size_t input_buffer_size = 1u << 16;
constexpr unsigned max_code_length = 15;

// Indexed by symbol - 257 together with length_extra: symbol 266 is index 9, base 13 with one
// extra bit, so length 13 or 14. The last entry, symbol 285, is where Deflate64 leaves plain
// Deflate: base 3 with 16 extra bits, lengths 3 to 65538.
constexpr std::array<std::uint16_t, 29> length_base = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> length_extra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Symbols 30 and 31, which plain Deflate does not use, extend the reach to 49153 + 16383 = 65536,
// exactly the window size.
constexpr std::array<std::uint32_t, 32> distance_base = {
    1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,    65,    97,    129,   193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> distance_extra = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::array<std::uint8_t, 19> code_length_order = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                            11, 4,  12, 3, 13, 2, 14, 1, 15};

}  // namespace

Deflate64Inflater::Deflate64Inflater(Input input)
    : input_(std::move(input)), in_buffer_(input_buffer_size), window_(window_size) {}

runtime::Status Deflate64Inflater::refill(unsigned wanted) {
    // `wanted` is a minimum: bytes already in in_buffer_ are added while a whole one still fits in
    // the 64 bits, but input_ is called only when wanted bits are lacking.
    while (bit_count_ < wanted || (bit_count_ <= 56 && in_pos_ < in_end_)) {
        if (in_pos_ == in_end_) {
            // The end of input is no error here, so callers must compare bit_count_ with what they
            // need.
            if (input_ended_) return {};
            auto got = input_(in_buffer_);
            if (!got) return runtime::fail(got.error());
            if (*got == 0) {
                input_ended_ = true;
                return {};
            }
            in_pos_ = 0;
            in_end_ = *got;
        }
        bit_buffer_ |= static_cast<std::uint64_t>(in_buffer_[in_pos_++]) << bit_count_;
        bit_count_ += 8;
    }
    return {};
}

runtime::Result<std::uint32_t> Deflate64Inflater::bits(unsigned n) {
    if (n == 0) return 0u;
    if (auto filled = refill(n); !filled) return runtime::fail(filled.error());
    if (bit_count_ < n) return runtime::fail("deflate64: compressed data ends early");
    auto value = static_cast<std::uint32_t>(bit_buffer_ & ((std::uint64_t{1} << n) - 1));
    bit_buffer_ >>= n;
    bit_count_ -= n;
    return value;
}

runtime::Result<unsigned> Deflate64Inflater::decode(const Huffman& code) {
    // Asks for the longest possible code although the next may be shorter. Near the end of the
    // stream the absent bits read as zeros, and the length check below refuses a code that would
    // use them.
    if (auto filled = refill(max_code_length); !filled) return runtime::fail(filled.error());
    auto peek = static_cast<std::uint32_t>(bit_buffer_ & ((1u << max_code_length) - 1));
    unsigned length = 0;
    unsigned symbol = 0;
    // An entry holds the symbol above four bits of code length: symbol 65 of length 8 is 65 * 16 +
    // 8 = 1048. A real length is at least 1, so 0 means no short code matches.
    if (auto entry = code.fast[peek & ((1u << Huffman::fast_bits) - 1)]; entry != 0) {
        length = entry & 15u;
        symbol = entry >> 4;
    } else {
        // Codes longer than the table: walk the canonical code one bit at a time (bits arrive reversed).
        int value = 0;
        int first = 0;
        int index = 0;
        for (unsigned len = 1; len <= max_code_length; ++len) {
            value |= static_cast<int>((peek >> (len - 1)) & 1u);
            int count = code.count[len];
            // `first` is the first code of this length and `index` the place of its symbol. With
            // one code of length 1 and two of length 2, the bits 1, 1 fail at length 1 (1 - 0 is
            // not below 1); then first is 2, index 1 and value 3, which picks symbols[2].
            if (value - first < count) {
                length = len;
                symbol = code.symbols[static_cast<std::size_t>(index + value - first)];
                break;
            }
            index += count;
            first = (first + count) << 1;
            value <<= 1;
        }
        // build accepts incomplete codes, so some bit patterns belong to no symbol.
        if (length == 0) return runtime::fail("deflate64: invalid Huffman code");
    }
    if (length > bit_count_) return runtime::fail("deflate64: compressed data ends early");
    bit_buffer_ >>= length;
    bit_count_ -= length;
    return symbol;
}

runtime::Status Deflate64Inflater::build(Huffman& code, std::span<const std::uint8_t> lengths) {
    // literals_ and distances_ are rebuilt for later blocks, so entries of the previous code must
    // go.
    code.count.fill(0);
    code.fast.fill(0);
    for (auto length : lengths) ++code.count[length];
    // Length 0 marks an unused symbol; its count would otherwise shift the first codes computed
    // below.
    code.count[0] = 0;
    int left = 1;
    for (unsigned len = 1; len <= max_code_length; ++len) {
        // `left` is the number of codes still free at this length, doubling with each bit. Three
        // codes of length 1 give 2 - 3 = -1 and are refused; a remainder above zero is accepted.
        left = (left << 1) - code.count[len];
        if (left < 0) return runtime::fail("deflate64: over-subscribed Huffman code");
    }
    std::array<std::uint16_t, 16> offset{};
    for (unsigned len = 1; len < max_code_length; ++len) {
        offset[len + 1] = static_cast<std::uint16_t>(offset[len] + code.count[len]);
    }
    code.symbols.assign(lengths.size(), 0);
    std::array<std::uint32_t, 16> next_code{};
    std::uint32_t value = 0;
    for (unsigned len = 1; len <= max_code_length; ++len) {
        // The first canonical code of each length. For lengths {2, 1, 2}, length 1 starts at 0 and
        // length 2 at (0 + 1) << 1 = 2, so symbol 1 gets 0, symbol 0 gets 10 and symbol 2 gets 11.
        value = (value + code.count[len - 1]) << 1;
        next_code[len] = value;
    }
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
        unsigned len = lengths[symbol];
        if (len == 0) continue;
        // Symbols are visited in ascending order, so within one length their places here and their
        // codes rise together, as the walk in decode requires.
        code.symbols[offset[len]++] = static_cast<std::uint16_t>(symbol);
        std::uint32_t canonical = next_code[len]++;
        if (len > Huffman::fast_bits) continue;
        std::uint32_t reversed = 0;
        // A code arrives with its top bit first and so lands in the lowest bit of the peek; the
        // table index is therefore the code reversed: 110 becomes 011.
        for (unsigned i = 0; i < len; ++i) reversed |= ((canonical >> i) & 1u) << (len - 1 - i);
        // Fills each index whose low `len` bits are the code, whatever follows it: 011 of length 3
        // takes 3, 11, 19 and so on.
        for (std::uint32_t fill = reversed; fill < (1u << Huffman::fast_bits); fill += 1u << len) {
            code.fast[fill] = static_cast<std::uint16_t>(symbol << 4 | len);
        }
    }
    return {};
}

runtime::Status Deflate64Inflater::read_dynamic_tables() {
    auto hlit = bits(5);
    auto hdist = bits(5);
    auto hclen = bits(4);
    if (!hlit || !hdist || !hclen) return runtime::fail("deflate64: compressed data ends early");
    // At most 31 + 257 = 288 literal and length codes, and 32 distance codes.
    std::size_t literal_count = *hlit + 257;
    std::size_t distance_count = *hdist + 1;
    std::array<std::uint8_t, 19> code_lengths{};
    for (std::size_t i = 0; i < *hclen + 4; ++i) {
        auto length = bits(3);
        if (!length) return runtime::fail(length.error());
        // Lengths arrive in the order of code_length_order; those not sent stay 0, meaning unused.
        code_lengths[code_length_order[i]] = static_cast<std::uint8_t>(*length);
    }
    Huffman length_code;
    if (auto built = build(length_code, code_lengths); !built) return built;

    // Both sets of lengths form one sequence, because a repeat may run across the border between
    // them; they are split again at literal_count.
    std::vector<std::uint8_t> lengths(literal_count + distance_count, 0);
    std::size_t index = 0;
    while (index < lengths.size()) {
        auto symbol = decode(length_code);
        if (!symbol) return runtime::fail(symbol.error());
        if (*symbol < 16) {
            lengths[index++] = static_cast<std::uint8_t>(*symbol);
            continue;
        }
        // Symbol 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18
        // writes 11 to 138. Symbol 18 with extra bits of value 5 thus writes 16 zeros.
        std::uint8_t repeated = 0;
        runtime::Result<std::uint32_t> extra;
        std::size_t times = 0;
        if (*symbol == 16) {
            if (index == 0) return runtime::fail("deflate64: repeat with no previous length");
            repeated = lengths[index - 1];
            extra = bits(2);
            times = 3;
        } else if (*symbol == 17) {
            extra = bits(3);
            times = 3;
        } else {
            extra = bits(7);
            times = 11;
        }
        if (!extra) return runtime::fail(extra.error());
        times += *extra;
        if (index + times > lengths.size()) return runtime::fail("deflate64: too many code lengths");
        std::fill_n(lengths.begin() + static_cast<std::ptrdiff_t>(index), times, repeated);
        index += times;
    }
    // Without a code for symbol 256 the block could never end.
    if (lengths[256] == 0) return runtime::fail("deflate64: missing end-of-block code");
    auto all = std::span<const std::uint8_t>(lengths);
    if (auto built = build(literals_, all.first(literal_count)); !built) return built;
    return build(distances_, all.subspan(literal_count));
}

runtime::Status Deflate64Inflater::read_block_header() {
    auto header = bits(3);
    if (!header) return runtime::fail(header.error());
    // Acted on only when the next header is due, so the last block is still decoded in full.
    final_block_ = (*header & 1u) != 0;
    switch (*header >> 1) {
        case 0: {
            // Stored block: skip to the byte boundary, then LEN and its one's complement.
            bit_buffer_ >>= bit_count_ % 8;
            // Must follow the shift, which uses the same remainder. With 21 bits buffered, 5 are
            // dropped and the 16 of whole bytes stay for the lengths read next.
            bit_count_ -= bit_count_ % 8;
            auto length = bits(16);
            auto check = bits(16);
            if (!length || !check) return runtime::fail("deflate64: compressed data ends early");
            if ((*length ^ 0xFFFFu) != *check) return runtime::fail("deflate64: invalid stored block length");
            stored_left_ = *length;
            state_ = State::stored;
            return {};
        }
        case 1: {
            // The lengths fixed by the format. Symbols 286 and 287 take part only to complete the
            // code; read() refuses them if they occur.
            std::array<std::uint8_t, 288> literal_lengths{};
            std::fill_n(literal_lengths.begin(), 144, std::uint8_t{8});
            std::fill_n(literal_lengths.begin() + 144, 112, std::uint8_t{9});
            std::fill_n(literal_lengths.begin() + 256, 24, std::uint8_t{7});
            std::fill_n(literal_lengths.begin() + 280, 8, std::uint8_t{8});
            std::array<std::uint8_t, 32> distance_lengths{};
            distance_lengths.fill(5);
            if (auto built = build(literals_, literal_lengths); !built) return built;
            if (auto built = build(distances_, distance_lengths); !built) return built;
            state_ = State::codes;
            return {};
        }
        case 2:
            if (auto tables = read_dynamic_tables(); !tables) return tables;
            state_ = State::codes;
            return {};
        default:
            return runtime::fail("deflate64: invalid block type");
    }
}

// Does not check for room in `out`; its callers in read() do.
void Deflate64Inflater::put(std::uint8_t byte, std::span<std::uint8_t> out, std::size_t& written) {
    window_[window_pos_] = byte;
    window_pos_ = (window_pos_ + 1) & window_mask;
    ++total_out_;
    out[written++] = byte;
}

runtime::Result<std::size_t> Deflate64Inflater::read(std::span<std::uint8_t> out) {
    std::size_t written = 0;
    // A count below out.size() means the stream has ended. On an error the count is lost, so bytes
    // written during that call are not reported.
    while (written < out.size()) {
        switch (state_) {
            case State::done:
                return written;
            case State::block_header:
                if (final_block_) {
                    state_ = State::done;
                    break;
                }
                if (auto header = read_block_header(); !header) return runtime::fail(header.error());
                break;
            case State::stored: {
                if (stored_left_ == 0) {
                    state_ = State::block_header;
                    break;
                }
                if (bit_count_ >= 8) {
                    // With 8 bits at hand, bits() neither calls input_ nor fails, so its result
                    // needs no check.
                    auto byte = bits(8);
                    put(static_cast<std::uint8_t>(*byte), out, written);
                    --stored_left_;
                    break;
                }
                if (in_pos_ == in_end_) {
                    if (auto filled = refill(8); !filled) return runtime::fail(filled.error());
                    if (bit_count_ < 8) return runtime::fail("deflate64: compressed data ends early");
                    break;
                }
                std::size_t chunk = std::min(
                    {static_cast<std::size_t>(stored_left_), in_end_ - in_pos_, out.size() - written});
                for (std::size_t i = 0; i < chunk; ++i) put(in_buffer_[in_pos_ + i], out, written);
                in_pos_ += chunk;
                stored_left_ -= static_cast<std::uint32_t>(chunk);
                break;
            }
            case State::codes: {
                auto symbol = decode(literals_);
                if (!symbol) return runtime::fail(symbol.error());
                if (*symbol < 256) {
                    put(static_cast<std::uint8_t>(*symbol), out, written);
                    break;
                }
                if (*symbol == 256) {
                    state_ = State::block_header;
                    break;
                }
                std::size_t length_index = *symbol - 257;
                if (length_index >= length_base.size())
                    return runtime::fail("deflate64: invalid length code");
                auto length_bits = bits(length_extra[length_index]);
                if (!length_bits) return runtime::fail(length_bits.error());
                auto distance_symbol = decode(distances_);
                if (!distance_symbol) return runtime::fail(distance_symbol.error());
                if (*distance_symbol >= distance_base.size())
                    return runtime::fail("deflate64: invalid distance code");
                auto distance_bits = bits(distance_extra[*distance_symbol]);
                if (!distance_bits) return runtime::fail(distance_bits.error());
                // The stream order is length symbol, its extra bits, distance symbol, its extra
                // bits. Symbol 266 with extra 1 gives length 13 + 1 = 14; distance symbol 4 with
                // extra 1 gives 5 + 1 = 6.
                copy_left_ = length_base[length_index] + *length_bits;
                copy_distance_ = distance_base[*distance_symbol] + *distance_bits;
                // total_out_ counts the output of all blocks so far, so a copy may reach into
                // earlier blocks but not before the first byte.
                if (copy_distance_ > total_out_ || copy_distance_ > window_size) {
                    return runtime::fail("deflate64: invalid distance too far back");
                }
                state_ = State::copy;
                break;
            }
            case State::copy:
                while (copy_left_ > 0 && written < out.size()) {
                    // Goes byte by byte because source and target may overlap: distance 1 repeats
                    // the last byte. The mask wraps positions, so 2 - 5 becomes 65533, and
                    // distance 65536 reads the oldest byte just before put overwrites it.
                    put(window_[(window_pos_ - copy_distance_) & window_mask], out, written);
                    --copy_left_;
                }
                // If the span filled up first, the state stays at copy and the next call carries
                // on with the rest.
                if (copy_left_ == 0) state_ = State::codes;
                break;
        }
    }
    return written;
}

}  // namespace downloader
