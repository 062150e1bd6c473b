// HTTP_CLIENT: the one HTTP client of the process, built on first use.
#pragma once

#include <memory>
#include <string_view>

#include "downloader/net/http_client.h"
#include "runtime/result.h"

namespace commands::download {

inline constexpr std::string_view http_client_error = "Failed to create HTTP client";

// The shared client; the first call builds it (concurrent first calls wait for that one build) and later
// calls return the same client. Fails with "Failed to create HTTP client" when it cannot be built; the
// next call then tries again.
runtime::Result<std::shared_ptr<downloader::HttpClient>> get_http_client();

}  // namespace commands::download
