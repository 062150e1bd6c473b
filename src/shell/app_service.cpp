// Application identity queries and page-emitted events.
#include "shell/app_service.h"

#include "shell/app_identity.h"
#include "shell/permissions.h"

namespace shell {

// Answers the page's questions about the application from constants and stored text, and passes
// the page's own events to the event sink. Each call settles its responder before returning,
// either with a value or with a refusal built from the full name, such as "app." plus the
// operation.
void AppService::call(std::string_view operation, const Json&, std::shared_ptr<Responder> responder) {
    if (operation == "name") return responder->resolve(Json(std::string(kProductName)));
    if (operation == "version") return responder->resolve(Json(std::string(app_version())));
    if (operation == "identifier") return responder->resolve(Json(std::string(kIdentifier)));
    // No installer package: the launcher ships as one executable.
    if (operation == "bundle_type") return responder->resolve(nullptr);
    if (operation == "shell_version") return responder->resolve(Json(shell_version_));
    responder->reject(Json(operation_refusal("app." + std::string(operation))));
}

// Both operations take the same path, and the target of "emit_to" is not read.
void EventService::call(std::string_view operation, const Json& args, std::shared_ptr<Responder> responder) {
    if (operation != "emit" && operation != "emit_to") {
        return responder->reject(Json(operation_refusal("event." + std::string(operation))));
    }
    auto event = text_arg(args, "event", "event." + std::string(operation));
    if (!event) return responder->reject(Json(event.error()));
    // A missing payload is sent as null, so listeners still get the event.
    events_.emit(*event, optional_arg(args, "payload").value_or(Json(nullptr)));
    responder->resolve(nullptr);
}

}  // namespace shell
