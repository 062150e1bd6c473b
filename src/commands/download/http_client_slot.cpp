// The process-wide HTTP client slot.
#include "commands/download/http_client_slot.h"

#include <mutex>
#include <string>

namespace commands::download {
namespace {

struct HttpClientSlot {
    std::mutex building;
    std::shared_ptr<downloader::HttpClient> client;
};

// Never destroyed: transfers may still run on worker threads while the process exits.
HttpClientSlot& HTTP_CLIENT = *new HttpClientSlot;

}  // namespace

runtime::Result<std::shared_ptr<downloader::HttpClient>> get_http_client() {
    std::lock_guard guard(HTTP_CLIENT.building);
    if (!HTTP_CLIENT.client) {
        auto built = downloader::HttpClient::create();
        if (!built) return runtime::fail(std::string(http_client_error));
        HTTP_CLIENT.client = std::move(*built);
    }
    return HTTP_CLIENT.client;
}

}  // namespace commands::download
