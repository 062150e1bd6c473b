// One pass over a plain manifest text: the file map filled straight from the bytes.
#include "downloader/manifest/plain_manifest_reader.h"

#include <cstdint>
#include <limits>
#include <string>

#include "text/utf8.h"

namespace downloader {
namespace {

// Numbers of unknown keys have at most this many digits before the point here (any such number is finite).
constexpr std::ptrdiff_t kMaxSkippedDigits = 18;

// Values of unknown keys nest at most this deep here; deeper ones are left to the strict reader.
constexpr int kMaxSkippedDepth = 32;

// A cursor over the text. Every reading step answers false when the text leaves the plain form (or is not
// JSON at all); the caller then gives up on the whole text.
class PlainCursor {
  public:
    explicit PlainCursor(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

    void skip_space() {
        while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }
    bool at_end() const { return at_ == end_; }
    // The next byte after white space, or 0 at the end.
    char peek() {
        skip_space();
        return at_ < end_ ? *at_ : '\0';
    }
    bool take(char expected) {
        if (peek() != expected) return false;
        ++at_;
        return true;
    }

    // A string's bytes, without its quotes.
    bool string(std::string_view& out) {
        if (!take('"')) return false;
        const char* begin = at_;
        bool ascii = true;
        while (at_ < end_) {
            const auto byte = static_cast<unsigned char>(*at_);
            if (byte == '"') break;
            if (byte == '\\' || byte < 0x20) return false;
            if (byte >= 0x80) ascii = false;
            ++at_;
        }
        if (at_ == end_) return false;
        out = std::string_view(begin, static_cast<std::size_t>(at_ - begin));
        ++at_;
        return ascii || text::is_valid_utf8(out);
    }

    // A whole number of 0 or more written without sign, fraction or exponent, within 64 bits.
    bool whole(std::uint64_t& out) {
        skip_space();
        if (at_ == end_ || *at_ < '0' || *at_ > '9') return false;
        const bool leading_zero = *at_ == '0';
        std::uint64_t value = 0;
        const char* begin = at_;
        while (at_ < end_ && *at_ >= '0' && *at_ <= '9') {
            const auto digit = static_cast<std::uint64_t>(*at_ - '0');
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
            value = value * 10 + digit;
            ++at_;
        }
        if (leading_zero && at_ - begin > 1) return false;
        if (at_ < end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return false;
        out = value;
        return true;
    }

    // Any JSON value without escapes, passed over.
    bool skip_value(int depth) {
        if (depth > kMaxSkippedDepth) return false;
        switch (peek()) {
            case '"': {
                std::string_view ignored;
                return string(ignored);
            }
            case '{':
                ++at_;
                if (take('}')) return true;
                do {
                    std::string_view ignored;
                    if (!string(ignored) || !take(':') || !skip_value(depth + 1)) return false;
                } while (take(','));
                return take('}');
            case '[':
                ++at_;
                if (take(']')) return true;
                do {
                    if (!skip_value(depth + 1)) return false;
                } while (take(','));
                return take(']');
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return number();
        }
    }

  private:
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word)
            return false;
        at_ += word.size();
        return true;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?, at most kMaxSkippedDigits digits before the point. An exponent, or a
    // longer whole part, is left to the strict reader: such a number may overflow a double, which fails the
    // document there.
    bool number() {
        auto digits = [this] {
            const char* begin = at_;
            while (at_ < end_ && *at_ >= '0' && *at_ <= '9') ++at_;
            return at_ - begin;
        };
        if (at_ < end_ && *at_ == '-') ++at_;
        if (at_ == end_) return false;
        if (*at_ == '0') {
            ++at_;
        } else {
            const auto whole_digits = digits();
            if (whole_digits == 0 || whole_digits > kMaxSkippedDigits) return false;
        }
        if (at_ < end_ && *at_ == '.') {
            ++at_;
            if (digits() == 0) return false;
        }
        return at_ == end_ || (*at_ != 'e' && *at_ != 'E');
    }

    const char* at_;
    const char* end_;
};

// Reads the members of an object, handing each name to `member`, which reads the value.
template <typename Member>
bool read_members(PlainCursor& cursor, Member&& member) {
    if (!cursor.take('{')) return false;
    if (cursor.take('}')) return true;
    do {
        std::string_view name;
        if (!cursor.string(name) || !cursor.take(':') || !member(name)) return false;
    } while (cursor.take(','));
    return cursor.take('}');
}

// "sha256" as the strict reader keeps it: its text when written once as a string, otherwise "".
struct OptionalText {
    int written = 0;
    bool is_text = false;
    std::string_view text;

    bool read(PlainCursor& cursor) {
        ++written;
        is_text = cursor.peek() == '"';
        return is_text ? cursor.string(text) : cursor.skip_value(1);
    }
    std::string value() const { return std::string(view()); }
    std::string_view view() const { return written == 1 && is_text ? text : std::string_view(); }
};

// A file record, or (with `name`) an archive record: each required key exactly once, the rest passed over.
// `complete` tells whether every required key was there once with the right type; the text may still be read
// on when it is not (a malformed chunk index is passed over).
struct Record {
    int sizes = 0;
    int hashes = 0;
    int names = 0;
    bool typed = true;
    std::uint64_t size = 0;
    std::string_view hash;
    std::string_view name;
    OptionalText sha256;

    bool complete(bool with_name) const {
        return typed && sizes == 1 && hashes == 1 && (!with_name || names == 1);
    }
};

bool read_record_member(PlainCursor& cursor, std::string_view key, Record& record, bool with_name) {
    if (key == "size") {
        ++record.sizes;
        if (cursor.whole(record.size)) return true;
        record.typed = false;
        return cursor.skip_value(1);
    }
    if (key == "hash" || (with_name && key == "name")) {
        auto& count = key == "hash" ? record.hashes : record.names;
        auto& text = key == "hash" ? record.hash : record.name;
        ++count;
        if (cursor.peek() == '"') return cursor.string(text);
        record.typed = false;
        return cursor.skip_value(1);
    }
    if (key == "sha256") return record.sha256.read(cursor);
    return cursor.skip_value(1);
}

ArchiveEntry archive_of(const Record& record) {
    return {std::string(record.name), record.size, std::string(record.hash), record.sha256.value()};
}

}  // namespace

std::optional<Manifest> read_plain_manifest(std::string_view json_text) {
    PlainCursor cursor(json_text);
    Manifest manifest;
    int versions = 0;
    int file_maps = 0;
    int archives = 0;
    int chunk_indexes = 0;
    bool chunk_index_complete = false;
    Record archive;
    Record chunk_index;

    auto read_file = [&](std::string_view path) {
        Record record;
        if (!read_members(
                cursor, [&](std::string_view key) { return read_record_member(cursor, key, record, false); }))
            return false;
        if (!record.complete(false)) return false;
        manifest.files.insert_or_assign(std::string(path),
                                        ManifestEntry{record.size, record.hash, record.sha256.view()});
        return true;
    };
    auto read_archive_member = [&](std::string_view key) {
        if (key != "chunk_index") return read_record_member(cursor, key, archive, true);
        ++chunk_indexes;
        if (cursor.peek() != '{') return cursor.skip_value(1);
        chunk_index = Record();
        if (!read_members(cursor, [&](std::string_view index_key) {
                return read_record_member(cursor, index_key, chunk_index, true);
            }))
            return false;
        chunk_index_complete = chunk_index.complete(true);
        return true;
    };
    auto read_root_member = [&](std::string_view key) {
        if (key == "version") {
            ++versions;
            std::uint64_t version = 0;
            if (!cursor.whole(version) || version > std::numeric_limits<std::uint32_t>::max()) return false;
            manifest.version = static_cast<std::uint32_t>(version);
            return true;
        }
        if (key == "files") {
            ++file_maps;
            return read_members(cursor, read_file);
        }
        if (key == "archive") {
            ++archives;
            return read_members(cursor, read_archive_member);
        }
        return cursor.skip_value(1);
    };

    // A byte order mark is left to the strict reader, like everything else out of the ordinary.
    if (!read_members(cursor, read_root_member)) return std::nullopt;
    cursor.skip_space();
    if (!cursor.at_end()) return std::nullopt;
    if (versions != 1 || file_maps != 1 || archives != 1 || !archive.complete(true)) return std::nullopt;
    manifest.archive = archive_of(archive);
    if (chunk_indexes == 1 && chunk_index_complete) manifest.chunk_index = archive_of(chunk_index);
    return manifest;
}

}  // namespace downloader
