// A small state machine over the multipart body: delimiter line, part headers, part bytes, and so on.
#include "downloader/net/multipart_ranges.h"

#include <cctype>

namespace downloader {
namespace {

// Counted without surrounding quotes and without the "--" that the delimiter line puts in front.
constexpr std::size_t max_boundary = 70;

std::unexpected<std::string> invalid(const std::string& why) {
    return runtime::fail(std::string(kMultipartInvalid) + why);
}

std::string lowered(std::string_view text) {
    std::string out(text);
    // std::tolower is undefined for negative values other than EOF, which a plain char can hold,
    // hence the cast to unsigned char first.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool is_boundary_character(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

}  // namespace

// The media type and parameter names are compared without regard to case, while the boundary keeps
// its case. The first boundary parameter decides: a malformed one gives nothing, even if another
// follows. For example, `multipart/byteranges; boundary="a b"` gives `a b`.
std::optional<std::string> byteranges_boundary(std::string_view content_type) {
    const auto semicolon = content_type.find(';');
    if (semicolon == std::string_view::npos) return std::nullopt;
    if (lowered(trimmed(content_type.substr(0, semicolon))) != "multipart/byteranges") return std::nullopt;
    std::string_view parameters = content_type.substr(semicolon + 1);
    while (!parameters.empty()) {
        const auto next = parameters.find(';');
        std::string_view parameter = trimmed(parameters.substr(0, next));
        parameters = next == std::string_view::npos ? std::string_view() : parameters.substr(next + 1);
        const auto equals = parameter.find('=');
        if (equals == std::string_view::npos || lowered(trimmed(parameter.substr(0, equals))) != "boundary")
            continue;
        std::string_view value = trimmed(parameter.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // A space may stand inside a boundary but not at its end, which is why
        // is_boundary_character accepts it and this check is separate.
        if (value.empty() || value.size() > max_boundary || value.back() == ' ') return std::nullopt;
        for (char c : value) {
            if (!is_boundary_character(c)) return std::nullopt;
        }
        return std::string(value);
    }
    return std::nullopt;
}

MultipartRangesReader::MultipartRangesReader(std::string boundary, std::uint64_t total, BytesHandler on_bytes)
    : delimiter_("--" + std::move(boundary)), total_(total), on_bytes_(std::move(on_bytes)) {}

// Handles one header line with its line end already removed. The empty line closes the headers and
// switches to data, which requires a Content-Range by then; headers with other names are skipped.
runtime::Status MultipartRangesReader::read_headers_line(std::string_view line) {
    if (line.empty()) {
        if (!part_) return invalid("a part has no Content-Range");
        offset_ = part_->first;
        // parse_content_range ensures first <= last, so at least one byte is due. "bytes
        // 100-149/1000" sets the offset to 100 and 50 bytes left.
        left_ = part_->last - part_->first + 1;
        state_ = State::data;
        return {};
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return invalid("a part header has no name");
    if (lowered(trimmed(line.substr(0, colon))) != "content-range") return {};
    if (part_) return invalid("a part has two Content-Range headers");
    auto range = parse_content_range(trimmed(line.substr(colon + 1)));
    // A complete length given as "*" fails this comparison too, since an absent length does not
    // equal the total.
    if (!range || range->complete_length != total_)
        return invalid("a part's Content-Range is not of this resource");
    part_ = range;
    return {};
}

// Reads the complete lines held in `pending_` while the state reads lines.
runtime::Status MultipartRangesReader::take_lines() {
    while (state_ == State::preamble || state_ == State::headers || state_ == State::after_data) {
        // Only CR LF ends a line. When the pair is split between two pieces, the CR waits in
        // `pending_` until the LF arrives.
        const auto end = pending_.find("\r\n");
        if (end == std::string::npos) {
            if (pending_.size() > kMaxPartHeaderBytes) return invalid("a line is too long");
            return {};
        }
        const std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 2);
        // The count runs over all lines since the last part's bytes, including the delimiter, so
        // many short headers meet the same limit as one long line.
        header_bytes_ += end + 2;
        if (header_bytes_ > kMaxPartHeaderBytes) return invalid("a part's headers are too long");
        switch (state_) {
            case State::preamble:
            case State::after_data:
                // Before the first delimiter only empty lines may stand; after a part's bytes, its line end.
                if (line.empty()) break;
                if (line == delimiter_) {
                    state_ = State::headers;
                    // Without this the next part would inherit the previous range, and its own
                    // Content-Range would be reported as a second one.
                    part_.reset();
                } else if (line == delimiter_ + "--" && state_ == State::after_data) {
                    // Reached only from after_data, so a body that closes before its first part is
                    // invalid.
                    state_ = State::closed;
                } else {
                    return invalid("a delimiter was expected");
                }
                break;
            case State::headers:
                if (auto read = read_headers_line(line); !read) return read;
                break;
            default:
                break;
        }
    }
    return {};
}

// Pieces may be cut anywhere, since the state, counters and unfinished line persist between calls.
// Once the handler has asked to stop, further pieces are ignored and the status stays a success.
runtime::Status MultipartRangesReader::feed(std::string_view piece) {
    while (!piece.empty() && !stopped_) {
        if (state_ == State::closed) return {};  // an epilogue is ignored
        if (state_ == State::data) {
            // The part's bytes are counted, not searched for a delimiter, so they may contain
            // anything. With 20 bytes left and a piece of 64, the handler gets 20 and the other 44
            // are read as lines. The handler receives the offset within the resource, not within
            // the multipart body.
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(left_, piece.size()));
            if (count > 0 && !on_bytes_(offset_, piece.substr(0, count))) {
                stopped_ = true;
                return {};
            }
            offset_ += count;
            left_ -= count;
            piece.remove_prefix(count);
            if (left_ == 0) {
                state_ = State::after_data;
                header_bytes_ = 0;
            }
            continue;
        }
        // Line-reading states take only what may still be lines; the bytes of the next part stay in `piece`.
        const auto end = piece.find('\n');
        const std::size_t take = end == std::string_view::npos ? piece.size() : end + 1;
        pending_.append(piece.substr(0, take));
        piece.remove_prefix(take);
        if (auto read = take_lines(); !read) return read;
        if (state_ == State::data && !pending_.empty()) {
            // Bytes of a part that arrived with its headers' last line.
            std::string rest = std::move(pending_);
            pending_.clear();
            if (auto fed = feed(rest); !fed) return fed;
        }
    }
    return {};
}

// To be called after the last piece: feed alone cannot tell a cut-off body from one still
// arriving. A stop asked for by the handler is no error here.
runtime::Status MultipartRangesReader::finish() const {
    if (stopped_) return {};
    if (state_ != State::closed) return invalid("the answer ends before its closing delimiter");
    return {};
}

}  // namespace downloader
