// Trusted comments of published content and their verification against the configured keys.
#include "downloader/signing/content_signature.h"

#include <charconv>
#include <chrono>
#include <ctime>
#include <vector>

namespace downloader {
namespace {

// Decides whether a document carries a valid minisign signature from a configured key, and reads
// from the signature's trusted comment what was signed. verify_content_signature finds the key,
// verifies the document and only then parses the comment into a claim. Expiry is a separate step:
// callers pass the claim and the current time to check_not_expired.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    // `<=` lets a trailing space yield a final empty word, and "a  b" yields "a", "" and "b".
    // parse_content_claim refuses empty words, so spacing must be exact.
    while (start <= text.size()) {
        auto end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

bool is_printable_word(std::string_view word) {
    if (word.empty()) return false;
    for (char c : word) {
        auto byte = static_cast<unsigned char>(c);
        // Refuses control characters, space and DEL; bytes from 0x80 up pass, so non-ASCII names
        // are allowed.
        if (byte <= 0x20 || byte == 0x7f) return false;
    }
    return true;
}

std::string utc_text(std::int64_t when) {
    std::time_t time = static_cast<std::time_t>(when);
    std::tm utc{};
    // A time that the calendar conversion cannot represent is shown as its plain number of
    // seconds.
    if (::gmtime_r(&time, &utc) == nullptr) return std::to_string(when);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc);
    return text;
}

}  // namespace

runtime::Result<ContentClaim> parse_content_claim(std::string_view comment) {
    auto refuse = [&] {
        // Only the first 120 bytes are quoted, which bounds the message however long the comment
        // is.
        return runtime::fail("the signed comment \"" + std::string(comment.substr(0, 120)) +
                             "\" does not say what was signed");
    };
    auto words = words_of(comment);
    if (words.empty()) return refuse();
    ContentClaim claim;
    claim.kind = std::string(words[0]);
    // Number of words the kind requires, itself included: kind, subject and platform, or just kind
    // and subject. One more word is accepted, and it must be the expiry.
    std::size_t fixed = 0;
    if (claim.kind == kClientClaimKind) {
        fixed = 3;
    } else if (claim.kind == kHdmapClaimKind) {
        fixed = 2;
    } else {
        return refuse();
    }
    if (words.size() != fixed && words.size() != fixed + 1) return refuse();
    for (auto word : words)
        if (!is_printable_word(word)) return refuse();
    claim.subject = std::string(words[1]);
    if (fixed == 3) {
        claim.platform = std::string(words[2]);
        if (claim.platform != "macos" && claim.platform != "linux" && claim.platform != "windows")
            return refuse();
    }
    if (words.size() == fixed + 1) {
        constexpr std::string_view kExpires = "expires=";
        auto word = words[fixed];
        if (!word.starts_with(kExpires)) return refuse();
        word.remove_prefix(kExpires.size());
        std::int64_t expires = 0;
        auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), expires);
        // from_chars stops at the first character that is not a digit, so "expires=12x" parses as
        // 12 and is refused only because `end` falls short of the word's end. Values too large for
        // 64 bits set `error`.
        if (error != std::errc() || end != word.data() + word.size() || word.empty() || expires < 0)
            return refuse();
        claim.expires = expires;
    }
    return claim;
}

runtime::Result<ContentClaim> verify_content_signature(const ContentTrust& trust, std::string_view what,
                                                       std::string_view document,
                                                       std::optional<std::string_view> signature_file) {
    // A trust configuration marked unusable fails before anything else, with its own reason.
    if (!trust.unusable.empty()) return runtime::fail(trust.unusable);
    if (!signature_file) return runtime::fail(std::string(what) + " is not signed");
    auto signature = parse_minisign_signature(*signature_file);
    if (!signature)
        return runtime::fail(std::string(what) + " is not signed: its signature file is unreadable");
    const MinisignPublicKey* key = nullptr;
    for (const auto& candidate : trust.keys)
        if (candidate.key_id == signature->key_id) key = &candidate;
    if (key == nullptr) return runtime::fail(std::string(what) + " is signed by an unknown key");
    if (!verify_minisign(*key, *signature, document))
        return runtime::fail("the signature does not match " + std::string(what));
    return parse_content_claim(signature->trusted_comment);
}

runtime::Status check_not_expired(const ContentClaim& claim, std::int64_t now) {
    // The expiry second itself already counts as expired: with expires=1000 the claim passes at
    // 999 and fails at 1000. A claim without an expiry passes at any time.
    if (claim.expires && *claim.expires <= now)
        return runtime::fail("the signature expired on " + utc_text(*claim.expires));
    return {};
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace downloader
