// The capped request for a signature file.
#include "downloader/signing/signature_fetch.h"

#include "downloader/signing/content_signature.h"

namespace downloader {

// The two callbacks only note the status and collect the body; the tests after the request turn
// these into one answer. Their order matters, since the status and the size limit give a more
// exact reason than the outcome, which is looked at last.
runtime::Result<std::optional<std::string>> fetch_signature_file(HttpClient& client, std::string_view url) {
    std::string body;
    bool too_long = false;
    long status = 0;
    auto result = client.stream_get(
        url, {{"Cache-Control", "no-store"}},
        [&](const HttpHead& head) {
            status = head.status;
            return head.status >= 200 && head.status <= 299;
        },
        [&](std::string_view chunk) {
            // The subtraction cannot wrap, as `body` never grows past the limit. With 4000 bytes
            // held, a chunk of 96 still fits and one of 97 stops the transfer.
            if (chunk.size() > kMaxSignatureFileBytes - body.size()) {
                too_long = true;
                return false;
            }
            body.append(chunk);
            return true;
        });
    if (!result.head) return runtime::fail("signature request failed: " + result.error);
    // A missing file is a successful answer without a value, so the caller can tell it from a
    // failed request.
    if (status == 404 || status == 410) return std::optional<std::string>();
    if (status < 200 || status > 299)
        return runtime::fail("signature request failed with status " + status_text(status));
    if (too_long)
        return runtime::fail("signature file larger than " + std::to_string(kMaxSignatureFileBytes) +
                             " bytes");
    if (result.outcome != HttpOutcome::completed) {
        return runtime::fail("signature request broke off: " +
                             (result.error.empty() ? std::string("response body not read") : result.error));
    }
    return std::optional<std::string>(std::move(body));
}

}  // namespace downloader
