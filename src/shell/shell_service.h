// A shell service offered to the page ("store", "opener", ...) and the reading of its arguments.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "lib/command_router.h"
#include "runtime/result.h"

namespace shell {

using Json = nlohmann::ordered_json;
using launcher_lib::Responder;

class ShellService {
  public:
    virtual ~ShellService() = default;
    // The operation prefix before the dot: "store" for "store.get".
    virtual std::string_view name() const = 0;
    // Handles one permitted operation (the part after the dot). Answers exactly once through `responder`,
    // before returning or later from another thread; an operation it does not know is rejected.
    virtual void call(std::string_view operation, const Json& args, std::shared_ptr<Responder> responder) = 0;
    // Called once on the main thread before the process ends or restarts: write what must survive.
    virtual void shutdown() {}
};

// "invalid args `<key>` for operation `<operation>`: <why>".
std::string service_arg_error(std::string_view key, std::string_view operation, std::string_view why);

// A required text argument.
runtime::Result<std::string> text_arg(const Json& args, std::string_view key, std::string_view operation);
// An optional argument of any type; nothing when absent or null.
std::optional<Json> optional_arg(const Json& args, std::string_view key);

}  // namespace shell
