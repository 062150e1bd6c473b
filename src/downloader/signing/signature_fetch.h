// Fetching the signature file published beside a document.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "downloader/net/http_client.h"
#include "runtime/result.h"

namespace downloader {

// GETs `url` with "Cache-Control: no-store". Answers the file, or nothing when the server has none (404,
// 410). Fails with a description (no prefix) when no response came, for any other status outside 200-299,
// when the body broke off, and as soon as the body passes kMaxSignatureFileBytes.
runtime::Result<std::optional<std::string>> fetch_signature_file(HttpClient& client, std::string_view url);

}  // namespace downloader
