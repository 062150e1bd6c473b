// HTTP_CLIENT: the one HTTP client of the process, built on first use, and the download speed limit its
// transfers share.
#pragma once

#include <cstdint>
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

// Sets the speed limit of every transfer of the shared client, running ones included, in bytes a second
// (1 MB/s = 1,000,000); 0 lifts it. Holds from the start of the process on, before the client is built too.
void set_download_limit(std::uint64_t bytes_per_second);
// The limit in force; 0 when there is none.
std::uint64_t download_limit();

}  // namespace commands::download
