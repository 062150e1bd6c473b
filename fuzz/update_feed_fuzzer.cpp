// The self-update feed, the minisign signature and key files, the trusted comment of a release and of
// published content, and a content signature checked against configured key lines. The
// input is split at the first NUL byte (if any): the feed and key readers get the first part, the signature
// reader the second, so both can be grown from one corpus.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "downloader/signing/content_signature.h"
#include "downloader/signing/content_trust.h"
#include "downloader/signing/minisign.h"
#include "publisher/minisign_signer.h"
#include "shell/self_updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto split = input.find('\0');
    auto first = input.substr(0, split);
    auto second = split == std::string_view::npos ? input : input.substr(split + 1);

    auto feed = shell::parse_update_feed(first);
    if (feed) {
        auto decoded = downloader::base64_decode(feed->signature);
        if (decoded) (void)downloader::parse_minisign_signature(*decoded);
    }
    auto key = downloader::parse_minisign_public_key(first);
    (void)downloader::decode_minisign_public_key(first);
    (void)publisher::parse_minisign_secret_key(first);

    auto signature = downloader::parse_minisign_signature(second);
    if (signature) {
        auto checked = shell::check_release_comment(signature->trusted_comment, "2.1.0", "2.0.1", "linux");
        if (!checked && checked.error().empty()) std::abort();
        if (key) (void)downloader::verify_minisign(*key, *signature, first);
    }
    auto claim = downloader::parse_content_claim(first);
    if (claim && claim->kind != downloader::kClientClaimKind && claim->kind != downloader::kHdmapClaimKind)
        std::abort();
    auto trust = downloader::content_trust_from_key_lines({std::string(first.substr(0, 200))});
    auto verified = downloader::verify_content_signature(trust, "the manifest", first, second);
    if (!verified && verified.error().empty()) std::abort();

    auto encoded = downloader::base64_encode(first);
    auto round = downloader::base64_decode(encoded);
    if (!round || *round != first) std::abort();
    return 0;
}
