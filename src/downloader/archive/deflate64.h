// A streaming inflater for Deflate64 ("enhanced deflate"), which zlib does not decode.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "runtime/result.h"

namespace downloader {

// Decodes one Deflate64 stream: deflate with a 64 KiB window, length code 285 meaning 3 + 16 extra bits and
// distance codes 30 and 31 (14 extra bits each). Compressed bytes are pulled from `input`, which fills the
// span it is given and returns how many bytes it wrote (0 at the end of the compressed data).
class Deflate64Inflater {
  public:
    using Input = std::function<runtime::Result<std::size_t>(std::span<std::uint8_t>)>;

    explicit Deflate64Inflater(Input input);

    // Writes up to out.size() decoded bytes and returns how many; 0 once the final block has ended.
    // Fails on damaged data or compressed data that ends before the final block.
    runtime::Result<std::size_t> read(std::span<std::uint8_t> out);

  private:
    // A canonical Huffman code: a direct table for short codes and counts/symbols for the rest.
    struct Huffman {
        static constexpr unsigned fast_bits = 10;
        std::array<std::uint16_t, 1u << fast_bits> fast{};  // symbol << 4 | length, 0 when longer
        std::array<std::uint16_t, 16> count{};
        std::vector<std::uint16_t> symbols;
    };
    enum class State { block_header, stored, codes, copy, done };

    runtime::Status refill(unsigned wanted);
    runtime::Result<std::uint32_t> bits(unsigned n);
    runtime::Result<unsigned> decode(const Huffman& code);
    static runtime::Status build(Huffman& code, std::span<const std::uint8_t> lengths);
    runtime::Status read_block_header();
    runtime::Status read_dynamic_tables();
    void put(std::uint8_t byte, std::span<std::uint8_t> out, std::size_t& written);

    Input input_;
    std::vector<std::uint8_t> in_buffer_;
    std::size_t in_pos_ = 0;
    std::size_t in_end_ = 0;
    bool input_ended_ = false;
    std::uint64_t bit_buffer_ = 0;
    unsigned bit_count_ = 0;

    std::vector<std::uint8_t> window_;
    std::size_t window_pos_ = 0;
    std::uint64_t total_out_ = 0;

    State state_ = State::block_header;
    bool final_block_ = false;
    std::uint32_t stored_left_ = 0;
    std::uint32_t copy_left_ = 0;
    std::uint32_t copy_distance_ = 0;
    Huffman literals_;
    Huffman distances_;
};

}  // namespace downloader
