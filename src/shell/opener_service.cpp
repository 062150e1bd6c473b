// open_url and reveal_item.
#include "shell/opener_service.h"

#include <filesystem>

#include "shell/permissions.h"
#include "shell/url_policy.h"

namespace shell {

void OpenerService::call(std::string_view operation, const Json& args, std::shared_ptr<Responder> responder) {
    runtime::Status outcome;
    if (operation == "open_url") {
        auto url = text_arg(args, "url", "opener.open_url");
        auto allowed = url ? check_openable_url(*url) : url;
        outcome = allowed ? open_uri_(*allowed) : runtime::Status(std::unexpected(allowed.error()));
    } else if (operation == "reveal_item") {
        auto path = text_arg(args, "path", "opener.reveal_item");
        if (!path) {
            outcome = std::unexpected(path.error());
        } else {
            // File managers differ in selecting an item; opening its folder works everywhere.
            auto folder = std::filesystem::path(*path).parent_path();
            outcome = open_uri_("file://" + (folder.empty() ? *path : folder.string()));
        }
    } else {
        outcome = std::unexpected(operation_refusal("opener." + std::string(operation)));
    }
    if (outcome) {
        responder->resolve(nullptr);
    } else {
        responder->reject(Json(outcome.error()));
    }
}

}  // namespace shell
