// A digest as a manifest states it, held compactly: lower-case hex of the digest's own length is kept as its
// raw bytes, any other text (a reader accepts whatever text a document states) as the text itself. Reads,
// compares, joins and prints as the text it was made from.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "downloader/inventory/hex_text.h"

namespace downloader {

template <std::size_t Bytes>
class DigestText {
  public:
    // Room for the text of a digest held as bytes.
    using Buffer = std::array<char, 2 * Bytes>;

    DigestText() noexcept {}
    // The digest of these bytes, as if given as their lower-case hex text.
    static DigestText of_bytes(const std::array<unsigned char, Bytes>& bytes) noexcept {
        DigestText digest;
        digest.bytes_ = bytes;
        digest.kind_ = Kind::bytes;
        return digest;
    }
    DigestText(std::string_view text) { assign(text); }
    DigestText(const std::string& text) { assign(text); }
    DigestText(const char* text) { assign(text); }
    DigestText(const DigestText& other) { copy_from(other); }
    DigestText(DigestText&& other) noexcept { steal_from(other); }
    ~DigestText() { release(); }

    DigestText& operator=(const DigestText& other) {
        if (this != &other) {
            release();
            copy_from(other);
        }
        return *this;
    }
    DigestText& operator=(DigestText&& other) noexcept {
        if (this != &other) {
            release();
            steal_from(other);
        }
        return *this;
    }
    DigestText& operator=(std::string_view text) {
        DigestText replacement(text);
        return *this = std::move(replacement);
    }
    DigestText& operator=(const std::string& text) { return *this = std::string_view(text); }
    DigestText& operator=(const char* text) { return *this = std::string_view(text); }

    void clear() noexcept { release(); }
    bool empty() const noexcept { return kind_ == Kind::empty; }
    std::size_t size() const noexcept {
        switch (kind_) {
            case Kind::bytes:
                return 2 * Bytes;
            case Kind::text:
                return text()->size();
            case Kind::empty:
                break;
        }
        return 0;
    }
    // True when the text was lower-case hex of the digest's length.
    bool is_hex() const noexcept { return kind_ == Kind::bytes; }

    // The text, written into `buffer` when it is held as bytes.
    std::string_view view(Buffer& buffer) const noexcept {
        switch (kind_) {
            case Kind::bytes: {
                static constexpr char digits[] = "0123456789abcdef";
                for (std::size_t i = 0; i < Bytes; ++i) {
                    buffer[2 * i] = digits[bytes_[i] >> 4];
                    buffer[2 * i + 1] = digits[bytes_[i] & 0x0f];
                }
                return {buffer.data(), buffer.size()};
            }
            case Kind::text:
                return *text();
            case Kind::empty:
                break;
        }
        return {};
    }
    std::string str() const {
        Buffer buffer;
        return std::string(view(buffer));
    }
    operator std::string() const { return str(); }

    bool operator==(const DigestText& other) const noexcept {
        if (kind_ != other.kind_) return false;
        switch (kind_) {
            case Kind::bytes:
                return bytes_ == other.bytes_;
            case Kind::text:
                return *text() == *other.text();
            case Kind::empty:
                break;
        }
        return true;
    }
    friend bool operator==(const DigestText& digest, std::string_view text) noexcept {
        Buffer buffer;
        return digest.view(buffer) == text;
    }
    friend bool operator==(const DigestText& digest, const std::string& text) noexcept {
        return digest == std::string_view(text);
    }
    friend bool operator==(const DigestText& digest, const char* text) noexcept {
        return digest == std::string_view(text);
    }

    friend std::string operator+(std::string left, const DigestText& right) {
        Buffer buffer;
        left.append(right.view(buffer));
        return left;
    }
    friend std::string operator+(const char* left, const DigestText& right) {
        return std::string(left) + right;
    }
    friend std::string operator+(const DigestText& left, std::string_view right) {
        std::string joined = left.str();
        joined.append(right);
        return joined;
    }
    friend std::string operator+(const DigestText& left, const char* right) {
        return left + std::string_view(right);
    }

    friend std::ostream& operator<<(std::ostream& out, const DigestText& digest) {
        Buffer buffer;
        return out << digest.view(buffer);
    }

    // What a JSON library stores for it: the text.
    template <typename Json>
    friend void to_json(Json& json, const DigestText& digest) {
        json = digest.str();
    }

  private:
    enum class Kind : unsigned char { empty, bytes, text };

    void assign(std::string_view text) {
        if (text.empty()) return;
        if (hex_bytes(text, bytes_)) {
            kind_ = Kind::bytes;
            return;
        }
        keep_text(new std::string(text));
        kind_ = Kind::text;
    }
    void copy_from(const DigestText& other) {
        if (other.kind_ == Kind::bytes) bytes_ = other.bytes_;
        if (other.kind_ == Kind::text) keep_text(new std::string(*other.text()));
        kind_ = other.kind_;
    }
    void steal_from(DigestText& other) noexcept {
        if (other.kind_ == Kind::bytes) bytes_ = other.bytes_;
        if (other.kind_ == Kind::text) keep_text(other.text());
        kind_ = other.kind_;
        other.kind_ = Kind::empty;
    }
    void release() noexcept {
        if (kind_ == Kind::text) delete text();
        kind_ = Kind::empty;
    }

    // A text that is no digest of the usual form lives on its own; its address is kept in the bytes' place,
    // unaligned, so that a digest takes its bytes and one more and nothing for padding.
    static_assert(Bytes >= sizeof(std::string*));
    std::string* text() const noexcept {
        std::string* text = nullptr;
        std::memcpy(&text, bytes_.data(), sizeof text);
        return text;
    }
    void keep_text(std::string* text) noexcept { std::memcpy(bytes_.data(), &text, sizeof text); }

    std::array<unsigned char, Bytes> bytes_;
    Kind kind_ = Kind::empty;
};

// An MD5 (32 hex digits as text) and a SHA-256 (64).
using Md5Text = DigestText<16>;
using Sha256Text = DigestText<32>;

}  // namespace downloader
