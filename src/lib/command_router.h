// The command handler: routes the page's invocations of the application's commands to their bodies and
// sends back exactly one answer per invocation.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "runtime/event_sink.h"
#include "runtime/result.h"
#include "runtime/task_pool.h"

namespace launcher_lib {

// Receives the one answer of an invocation: its result value, or its error (a JSON string for every
// application command).
class Responder {
public:
    virtual ~Responder() = default;
    virtual void resolve(const nlohmann::ordered_json& value) = 0;
    virtual void reject(const nlohmann::ordered_json& error) = 0;
};

class CommandArgs;

// What a command body may use besides its arguments: the channel for its events.
struct AppHandle {
    runtime::EventSink& events;
};

class CommandRouter {
public:
    explicit CommandRouter(runtime::EventSink& events, std::size_t workers = 8);
    // Waits for running commands to finish.
    ~CommandRouter();

    // Takes one invocation. Answers false, without touching the responder, when `command` is not one of the
    // application's commands (exact, case-sensitive). Otherwise answers true: "get_config" has already been
    // answered; every other command has been queued as a task that will answer through `responder`.
    bool handle(std::string_view command, nlohmann::ordered_json args, std::shared_ptr<Responder> responder);

    // Blocks until every queued command has answered.
    void wait_idle();

    // The names of the commands this build answers.
    std::vector<std::string_view> command_names() const;

private:
    using Body = std::function<runtime::Result<nlohmann::ordered_json>(const CommandArgs&, AppHandle&)>;
    struct Command {
        std::string_view name;
        bool synchronous;
        Body body;
    };
    static void answer(const Command& command, const nlohmann::ordered_json& args, AppHandle& app,
                       Responder& responder);

    AppHandle app_;
    std::vector<Command> commands_;
    runtime::TaskPool pool_;
};

}  // namespace launcher_lib
