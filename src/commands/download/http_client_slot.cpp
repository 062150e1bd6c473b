// The process-wide HTTP client slot and its speed limit.
#include "commands/download/http_client_slot.h"

#include <mutex>
#include <string>

namespace commands::download {
namespace {

struct HttpClientSlot {
    std::mutex building;
    std::shared_ptr<downloader::HttpClient> client;
    // Made with the slot, so a limit set before the first download already holds for it.
    std::shared_ptr<downloader::TransferRateLimit> rate_limit =
        std::make_shared<downloader::TransferRateLimit>();
};

// Never destroyed: transfers may still run on worker threads while the process exits.
HttpClientSlot& HTTP_CLIENT = *new HttpClientSlot;

}  // namespace

runtime::Result<std::shared_ptr<downloader::HttpClient>> get_http_client() {
    std::lock_guard guard(HTTP_CLIENT.building);
    if (!HTTP_CLIENT.client) {
        downloader::HttpClientOptions options;
        options.rate_limit = HTTP_CLIENT.rate_limit;
        auto built = downloader::HttpClient::create(options);
        if (!built) return runtime::fail(std::string(http_client_error));
        HTTP_CLIENT.client = std::move(*built);
    }
    return HTTP_CLIENT.client;
}

void set_download_limit(std::uint64_t bytes_per_second) {
    HTTP_CLIENT.rate_limit->set_bytes_per_second(bytes_per_second);
}

std::uint64_t download_limit() {
    return HTTP_CLIENT.rate_limit->bytes_per_second();
}

}  // namespace commands::download
