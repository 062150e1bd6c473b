// Reading the configured content keys, and the slot that holds them.
#include "downloader/signing/content_trust.h"

#include <mutex>

namespace downloader {
namespace {

// Guards the slot below, which readers copy and set_content_trust replaces. Both are
// function-local statics, built once on first use even if several threads arrive together. The
// lock covers only the pointer; the trust behind it is const and is read without it.
std::mutex& trust_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const ContentTrust>& trust_slot() {
    static std::shared_ptr<const ContentTrust> slot = std::make_shared<const ContentTrust>();
    return slot;
}

}  // namespace

ContentTrust content_trust_from_key_lines(const std::vector<std::string>& lines) {
    ContentTrust trust;
    if (lines.size() > kMaxContentKeys) {
        trust.unusable = "the launcher is configured with " + std::to_string(lines.size()) +
                         " content keys, more than " + std::to_string(kMaxContentKeys);
        return trust;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The parser wants a whole key file, so a comment line is put in front. An empty
        // configured line leaves one line and a line with text after a newline makes three; both
        // are refused.
        auto key = parse_minisign_public_key("untrusted comment: content key\n" + lines[i] + "\n");
        if (!key) {
            // One bad line drops the keys already read too, so the trust never works with part of
            // its configuration.
            trust.keys.clear();
            trust.unusable = "content key " + std::to_string(i + 1) +
                             " of the launcher's configuration is not "
                             "a minisign public key";
            return trust;
        }
        trust.keys.push_back(*key);
    }
    return trust;
}

std::shared_ptr<const ContentTrust> content_trust() {
    std::lock_guard lock(trust_mutex());
    // The caller gets its own reference, so a trust in use outlives a later replacement of the
    // slot.
    return trust_slot();
}

void set_content_trust(ContentTrust trust) {
    auto value = std::make_shared<const ContentTrust>(std::move(trust));
    std::lock_guard lock(trust_mutex());
    trust_slot() = std::move(value);
}

}  // namespace downloader
