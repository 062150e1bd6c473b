// open_url and reveal_item.
#include "shell/opener_service.h"

#include <filesystem>

#include "shell/permissions.h"
#include "shell/reveal_policy.h"
#include "shell/url_policy.h"

namespace shell {

// Runs one opener operation and answers through the responder. Each argument passes a policy check
// before the system is asked to act, and a failure at either step becomes the rejection. Opening a
// URL finishes here and shares the answer at the end, while a reveal answers from its callback.
void OpenerService::call(std::string_view operation, const Json& args, std::shared_ptr<Responder> responder) {
    runtime::Status outcome;
    if (operation == "open_url") {
        auto url = text_arg(args, "url", "opener.open_url");
        auto allowed = url ? check_openable_url(*url) : url;
        outcome = allowed ? open_uri_(*allowed) : runtime::Status(std::unexpected(allowed.error()));
    } else if (operation == "reveal_item") {
        auto path = text_arg(args, "path", "opener.reveal_item");
        auto item = path ? check_revealable_path(*path, folders_())
                         : runtime::Result<std::filesystem::path>(std::unexpected(path.error()));
        if (item) {
            // The lambda holds its own shared_ptr because the callback may run after call() has
            // returned.
            reveal_(*item, [responder](runtime::Status revealed) {
                if (revealed) {
                    responder->resolve(nullptr);
                } else {
                    responder->reject(Json(revealed.error()));
                }
            });
            // Leaving here keeps the shared code below from answering a second time.
            return;
        }
        outcome = std::unexpected(item.error());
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
