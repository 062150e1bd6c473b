// The content keys a launcher is configured with: the publisher's minisign keys that must have signed the
// client manifest and the HD map manifest before anything they list is installed or started.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "downloader/signing/minisign.h"

namespace downloader {

// More keys than this make the configuration unusable: a few are enough to rotate keys.
inline constexpr std::size_t kMaxContentKeys = 4;

struct ContentTrust {
    std::vector<MinisignPublicKey> keys;
    // Set when keys were configured but cannot be used: every verification then fails with this reason, so a
    // broken configuration never turns the checks off.
    std::string unusable;

    bool enabled() const { return !keys.empty() || !unusable.empty(); }
};

// Each line is the Base64 key line of a minisign ".pub" file (the line after its untrusted comment). No
// lines: signing is off. A line that is no minisign key, or more than kMaxContentKeys lines, make the trust
// unusable.
ContentTrust content_trust_from_key_lines(const std::vector<std::string>& lines);

// The process-wide trust, CONTENT_TRUST: empty (signing off) until set. Set at start-up from the
// configuration before any download runs; tests set and reset it around a case.
std::shared_ptr<const ContentTrust> content_trust();
void set_content_trust(ContentTrust trust);

}  // namespace downloader
