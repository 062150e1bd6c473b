// exit and relaunch.
#include "shell/process_service.h"

#include "shell/permissions.h"

namespace shell {

// Matches the operation name, then either answers through the responder or hands over to the
// process control; an unknown name is rejected with the refusal text.
void ProcessService::call(std::string_view operation, const Json& args,
                          std::shared_ptr<Responder> responder) {
    if (operation == "exit") {
        auto code = optional_arg(args, "code").value_or(Json(0));
        if (!code.is_number_integer()) {
            responder->reject(Json(service_arg_error("code", "process.exit", "expected an integer")));
            return;
        }
        // Answered before exit_process, because the process may be gone before a later answer
        // could be sent.
        responder->resolve(nullptr);
        control_.exit_process(code.get<int>());
        return;
    }
    if (operation == "relaunch") {
        auto relaunched = control_.relaunch();
        if (!relaunched) responder->reject(Json(relaunched.error()));
        return;
    }
    responder->reject(Json(operation_refusal("process." + std::string(operation))));
}

}  // namespace shell
