// The byte-range readers: a Content-Range value it accepts names bytes inside the resource and reads back the
// same when written out again; the range a request expects lies inside the resource and is what the request
// asked for; and a validator taken from a server's head is sent back only as printable header text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "downloader/net/http_range.h"

namespace {

std::string content_range_text(const downloader::ContentRange& range) {
    return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
           (range.complete_length ? std::to_string(*range.complete_length) : std::string("*"));
}

void check_content_range(const std::string& value) {
    const auto range = downloader::parse_content_range(value);
    if (!range) return;
    if (range->first > range->last) std::abort();
    if (range->complete_length && range->last >= *range->complete_length) std::abort();
    if (downloader::parse_content_range(content_range_text(*range)) != range) std::abort();
}

void check_expected_range(const downloader::ByteRange& asked, std::uint64_t total) {
    const auto expected = downloader::expected_content_range(asked, total);
    if (!expected) return;
    if (expected->first > expected->last || expected->last >= total || expected->complete_length != total)
        std::abort();
    if (asked.suffix) {
        if (expected->last != total - 1 || expected->last - expected->first + 1 > *asked.suffix) std::abort();
    } else {
        if (expected->first != asked.first) std::abort();
        if (asked.length && expected->last - expected->first > *asked.length - 1) std::abort();
        if (asked.length && expected->last != total - 1 &&
            expected->last - expected->first + 1 != *asked.length)
            std::abort();
    }
    // What a server that honours the request answers is what the request accepts.
    if (downloader::parse_content_range(content_range_text(*expected)) != expected) std::abort();
}

void check_validator(const std::string& etag, const std::string& last_modified) {
    downloader::HttpHead head;
    head.status = 200;
    head.etag = etag;
    head.last_modified = last_modified;
    const auto validator = downloader::validator_of(head);
    if ((!validator.etag.empty() && validator.etag != etag) ||
        (!validator.last_modified.empty() && validator.last_modified != last_modified))
        std::abort();
    // The raw texts stand in for a record written by an older build; neither may put a line break or another
    // control character into a request header.
    for (const auto& candidate : {validator, downloader::ResourceValidator{etag, last_modified}}) {
        const std::string guard = downloader::if_range_value(candidate);
        for (char c : guard) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7F) std::abort();
        }
        // A weak tag cannot guard a range: only a strong one or the date goes out.
        if (!guard.empty() && guard != candidate.last_modified &&
            (guard != candidate.etag || guard.front() != '"'))
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::uint64_t total = input.ConsumeIntegral<std::uint64_t>();
    const std::uint64_t first = input.ConsumeIntegral<std::uint64_t>();
    const std::uint64_t count = input.ConsumeIntegral<std::uint64_t>();
    switch (input.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            check_expected_range(downloader::ByteRange::span(first, count), total);
            break;
        case 1:
            check_expected_range(downloader::ByteRange::from(first), total);
            break;
        default:
            check_expected_range(downloader::ByteRange::last(count), total);
            break;
    }
    const std::string etag = input.ConsumeRandomLengthString(128);
    const std::string last_modified = input.ConsumeRandomLengthString(128);
    check_validator(etag, last_modified);
    check_content_range(input.ConsumeRemainingBytesAsString());
    return 0;
}
