// Range headers out, Content-Range in, and the one GET that ties them together.
#include "downloader/net/http_range.h"

#include <charconv>
#include <vector>

namespace downloader {
namespace {

// "Sun, 06 Nov 1994 08:49:37 GMT" has 29 characters; the obsolete forms are shorter.
constexpr std::size_t max_date_text = 64;

// Accepts decimal digits alone, so a sign, a space or an empty field yields nothing. The largest
// 64-bit value, 18446744073709551615, has 20 digits, hence the length cap. A 20-digit value above
// it, such as 99999999999999999999, passes the digit loop and is turned away by the from_chars
// error instead.
std::optional<std::uint64_t> read_number(std::string_view text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// An entity tag: an optional "W/" mark, then a quoted string of the characters a tag may hold (no space, no
// quote, no control character).
bool is_entity_tag(std::string_view text) {
    if (text.size() > kMaxEntityTagLength) return false;
    if (text.starts_with("W/")) text.remove_prefix(2);
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
    for (char c : text.substr(1, text.size() - 2)) {
        const auto byte = static_cast<unsigned char>(c);
        // Lets through 0x21, 0x23 to 0x7E and everything from 0x80 up. The unsigned cast matters:
        // where char is signed, bytes from 0x80 up would compare as negative and be rejected.
        if (byte != 0x21 && (byte < 0x23 || byte == 0x7F)) return false;
    }
    return true;
}

// A Last-Modified value fit to be sent back: printable ASCII words (an HTTP date), nothing else.
bool is_date_text(std::string_view text) {
    if (text.empty() || text.size() > max_date_text) return false;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) return false;
    }
    return true;
}

}  // namespace

std::string range_header_value(const ByteRange& range) {
    // A suffix wins over `first` and `length`, as it does in expected_content_range.
    if (range.suffix) return "bytes=-" + std::to_string(*range.suffix);
    std::string value = "bytes=" + std::to_string(range.first) + "-";
    // The last byte is inclusive: first 100 and length 50 give "bytes=100-149". A length of 0 has
    // no last byte to name, so the header stays open-ended, but expected_content_range yields
    // nothing for it and get_range then classes any 206 as wrong_range.
    if (range.length && *range.length > 0) value += std::to_string(range.first + *range.length - 1);
    return value;
}

ResourceValidator validator_of(const HttpHead& head) {
    // A malformed validator is not kept: sent back in "If-Range" it would be refused (or worse, a carriage
    // return in it would end the header line) on every later attempt.
    ResourceValidator validator;
    if (head.etag && is_entity_tag(*head.etag)) validator.etag = *head.etag;
    if (head.last_modified && is_date_text(*head.last_modified))
        validator.last_modified = *head.last_modified;
    return validator;
}

std::string if_range_value(const ResourceValidator& validator) {
    // A strong ETag is an entity tag without the "W/" mark of a weak one. Validators read back from a record
    // are checked again here: a record left by an earlier build may hold anything.
    const std::string& etag = validator.etag;
    // is_entity_tag runs first and guarantees a non-empty string, so front() is valid. A weak tag
    // starts with 'W' and falls through to the date.
    if (is_entity_tag(etag) && etag.front() == '"') return etag;
    if (is_date_text(validator.last_modified)) return validator.last_modified;
    return {};
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
    constexpr std::string_view unit = "bytes ";
    if (!value.starts_with(unit)) return std::nullopt;
    value.remove_prefix(unit.size());
    auto dash = value.find('-');
    auto slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash)
        return std::nullopt;
    auto first = read_number(value.substr(0, dash));
    auto last = read_number(value.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *first > *last) return std::nullopt;
    ContentRange range{*first, *last, std::nullopt};
    std::string_view complete = value.substr(slash + 1);
    if (complete != "*") {
        auto length = read_number(complete);
        // Positions count from 0, so "0-499/500" is accepted and "0-500/500" is not.
        if (!length || *last >= *length) return std::nullopt;
        range.complete_length = *length;
    }
    return range;
}

std::optional<ContentRange> expected_content_range(const ByteRange& range, std::uint64_t total) {
    if (total == 0) return std::nullopt;
    if (range.suffix) {
        if (*range.suffix == 0) return std::nullopt;
        // A suffix longer than the resource covers all of it: 500 of 200 bytes gives 0-199/200.
        std::uint64_t count = std::min(*range.suffix, total);
        return ContentRange{total - count, total - 1, total};
    }
    if (range.first >= total) return std::nullopt;
    if (range.length && *range.length == 0) return std::nullopt;
    std::uint64_t last = total - 1;
    // Compares by subtraction, so a huge length cannot overflow; the checks above keep both sides
    // from going below zero. With total 1000 and first 900, length 50 compares 49 < 99 and ends at
    // 949, while length 500 compares 499 < 99 and stays at 999.
    if (range.length && *range.length - 1 < total - 1 - range.first) last = range.first + *range.length - 1;
    return ContentRange{range.first, last, total};
}

RangedGetResult get_range(HttpClient& client, std::string_view url, const ByteRange& range,
                          std::uint64_t total, const ResourceValidator& validator,
                          const RangedHeadHandler& on_head, const HttpClient::ChunkHandler& on_chunk) {
    RangedGetResult result;
    // Empty when the range covers nothing, in which case no 206 can match.
    const auto expected = expected_content_range(range, total);
    std::vector<HttpHeader> headers{{"Range", range_header_value(range)}};
    if (auto guard = if_range_value(validator); !guard.empty()) headers.push_back({"If-Range", guard});

    std::uint64_t allowed = 0;
    std::uint64_t received = 0;
    bool overflow = false;
    auto head_handler = [&](const HttpHead& head) {
        RangeAnswer answer = RangeAnswer::refused;
        if (head.status == 200) {
            answer = RangeAnswer::whole;
        } else if (head.status == 206) {
            auto sent = head.content_range ? parse_content_range(*head.content_range) : std::nullopt;
            // The complete length must be stated and equal `total`; a "*" parses to an empty
            // optional, which never equals a number.
            const bool matches = expected && sent && sent->first == expected->first &&
                                 sent->last == expected->last && sent->complete_length == total;
            const std::uint64_t length = matches ? expected->last - expected->first + 1 : 0;
            // A missing Content-Length is tolerated, since the byte count in the chunk handler and
            // after the transfer still enforces the length.
            answer = matches && (!head.content_length || *head.content_length == length)
                         ? RangeAnswer::partial
                         : RangeAnswer::wrong_range;
            allowed = length;
        }
        // Must be set before any body byte arrives, because the chunk handler reads it to decide
        // whether to count. It also stays set when the caller stops at the head.
        result.answer = answer;
        const bool go_on = on_head(head, answer);
        // The caller hears of every answer but can only stop: returning true for wrong_range or
        // refused does not let the body through.
        return go_on && (answer == RangeAnswer::partial || answer == RangeAnswer::whole);
    };
    auto chunk_handler = [&](std::string_view chunk) {
        if (result.answer == RangeAnswer::partial) {
            // `received` never exceeds `allowed`, so the subtraction cannot wrap. With 80 of 100
            // bytes received, a chunk of 30 is dropped whole rather than cut to 20.
            if (chunk.size() > allowed - received) {
                overflow = true;
                return false;
            }
            received += chunk.size();
        }
        return on_chunk(chunk);
    };

    result.transfer = client.stream_get(url, headers, head_handler, chunk_handler);
    // Stopping from the chunk handler counts as a callback's request to stop, so the outcome is
    // rewritten here to tell a server's excess from a caller's abort.
    if (overflow) {
        result.transfer.outcome = HttpOutcome::body_failed;
        result.transfer.error = "the server sent more bytes than the range holds";
    } else if (result.transfer.outcome == HttpOutcome::completed && result.answer == RangeAnswer::partial &&
               received != allowed) {
        // Only a transfer that otherwise completed is turned into a failure; one that broke off or
        // was aborted keeps its own outcome and error.
        result.transfer.outcome = HttpOutcome::body_failed;
        result.transfer.error =
            "the range ended after " + std::to_string(received) + " of " + std::to_string(allowed) + " bytes";
    }
    return result;
}

HttpStreamResult get_from_offset(HttpClient& client, std::string_view url, std::uint64_t offset,
                                 std::uint64_t total, const ResourceValidator& validator,
                                 const ResumeHandlers& handlers, const HttpClient::ChunkHandler& on_chunk) {
    bool ranges_refused = false;
    if (offset > 0) {
        auto ranged = get_range(
            client, url, ByteRange::from(offset), total, validator,
            [&](const HttpHead& head, RangeAnswer answer) {
                switch (answer) {
                    case RangeAnswer::partial:
                        // No length check is needed here, as get_range has already matched the
                        // range and the total.
                        return handlers.begin(head, offset);
                    case RangeAnswer::whole:
                        // The length is judged before `begin`, so a whole answer of the wrong size
                        // never restarts the body at 0.
                        return handlers.accept_length(head) && handlers.begin(head, 0);
                    case RangeAnswer::wrong_range:
                        ranges_refused = true;
                        return false;
                    case RangeAnswer::refused:
                        // 416: the bytes held do not fit this resource any more; anything else is the
                        // server's failure, reported as such.
                        if (head.status == 416) {
                            ranges_refused = true;
                            return false;
                        }
                        // Even when this returns true the transfer stops, because get_range lets
                        // no refused body through.
                        return handlers.accept_status(head);
                }
                return false;
            },
            on_chunk);
        // Only unusable ranges lead to a second request; every other result, failures included,
        // goes back as it is. When the flag is set, neither `begin` nor `on_chunk` has been
        // called, so the plain GET starts with nothing to undo.
        if (!ranges_refused) return ranged.transfer;
    }
    return client.stream_get(
        url, {},
        [&](const HttpHead& head) {
            // Short-circuiting keeps the order: `begin` runs only once both status and length are
            // accepted.
            return handlers.accept_status(head) && handlers.accept_length(head) && handlers.begin(head, 0);
        },
        on_chunk);
}

}  // namespace downloader
