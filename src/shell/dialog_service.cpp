// Argument reading for the dialogs; the backend shows them.
#include "shell/dialog_service.h"

#include "shell/permissions.h"

namespace shell {
namespace {

// Turns the page's dialog calls into backend requests. Each branch of call leaves its outcome in
// one answer, and the end of call passes that to the responder, so a call is answered once on
// every path. An optional argument of the wrong type counts as absent, while a missing message is
// an error.
std::optional<std::string> optional_text(const Json& args, std::string_view key) {
    auto value = optional_arg(args, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace

void DialogService::call(std::string_view operation, const Json& args, std::shared_ptr<Responder> responder) {
    std::string full = "dialog." + std::string(operation);
    runtime::Result<Json> answer;
    if (operation == "message" || operation == "ask" || operation == "confirm") {
        auto message = text_arg(args, "message", full);
        if (!message) {
            answer = runtime::fail(message.error());
        } else {
            // The operation becomes the request's kind, and the page's "kind" argument its level.
            MessageDialogRequest request{std::string(operation), *message, optional_text(args, "title"),
                                         optional_text(args, "kind").value_or("info")};
            answer = backend_.message_dialog(request);
        }
    } else if (operation == "open" || operation == "save") {
        answer = backend_.file_dialog(operation == "save", optional_text(args, "title"),
                                      optional_text(args, "defaultPath"));
    } else {
        answer = runtime::fail(operation_refusal(full));
    }
    // This tests for success, not for the value, so false or null still resolves.
    if (answer) {
        responder->resolve(*answer);
    } else {
        responder->reject(Json(answer.error()));
    }
}

}  // namespace shell
