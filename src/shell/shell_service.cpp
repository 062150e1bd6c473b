// Argument reading shared by the shell services.
#include "shell/shell_service.h"

namespace shell {

// Reads single members out of a service's argument object. text_arg insists on a string and words
// its failures through service_arg_error, while optional_arg treats null like an absent key and
// leaves type checks to its caller.
std::string service_arg_error(std::string_view key, std::string_view operation, std::string_view why) {
    return "invalid args `" + std::string(key) + "` for operation `" + std::string(operation) +
           "`: " + std::string(why);
}

runtime::Result<std::string> text_arg(const Json& args, std::string_view key, std::string_view operation) {
    // find answers end() for JSON that is not an object, so such args count as a missing key.
    auto found = args.find(key);
    if (found == args.end()) return runtime::fail(service_arg_error(key, operation, "missing required key"));
    if (!found->is_string()) {
        return runtime::fail(
            service_arg_error(key, operation, std::string("expected a string, got ") + found->type_name()));
    }
    return found->get<std::string>();
}

std::optional<Json> optional_arg(const Json& args, std::string_view key) {
    auto found = args.find(key);
    if (found == args.end() || found->is_null()) return std::nullopt;
    return *found;
}

}  // namespace shell
