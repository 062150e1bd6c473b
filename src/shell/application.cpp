// Routing of page messages to the command handler, the window and the shell services; replies and events.
#include "shell/application.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "shell/permissions.h"
#include "shell/url_policy.h"

namespace shell {
namespace {

// Sends one answer into the page. An answer that never came (a dropped responder) still settles the call.
class PageResponder final : public Responder {
  public:
    // The backend is held by reference and must outlive each responder, including those still held
    // by running commands.
    PageResponder(WebViewBackend& backend, std::int64_t id, std::string name, bool log)
        : backend_(backend), id_(id), name_(std::move(name)), log_(log) {}
    ~PageResponder() override {
        if (!settled_.load()) settle(false, Json("Internal error: " + name_ + " ended without an answer"));
    }
    void resolve(const Json& value) override { settle(true, value); }
    void reject(const Json& error) override { settle(false, error); }

  private:
    void settle(bool ok, const Json& value) {
        // The exchange lets only the first answer through, even when two threads answer at once.
        // It also means the destructor adds nothing after a normal answer.
        if (settled_.exchange(true)) return;
        if (log_) {
            // Invalid UTF-8 is replaced here because dump would otherwise throw. The cut to 200
            // bytes affects the log line alone; the page gets the whole value.
            std::cerr << "bridge: #" << id_ << ' ' << name_ << (ok ? " ok " : " error ")
                      << value.dump(-1, ' ', false, Json::error_handler_t::replace).substr(0, 200) << '\n';
        }
        backend_.evaluate(reply_script(id_, ok, value));
    }

    WebViewBackend& backend_;
    std::int64_t id_;
    std::string name_;
    bool log_;
    std::atomic<bool> settled_{false};
};

// argv of this process, for restarting it the way it was started.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    // Each argument ends in a null byte: "app", null, "-x", null gives "app" and "-x". The last
    // null leaves start at the end of the text, so no empty argument is added, while an empty one
    // in the middle is kept.
    while (start < text.size()) {
        auto end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

}  // namespace

Application::Application(std::unique_ptr<WebViewBackend> backend)
    : backend_(std::move(backend)),
      pacer_([this](std::string script) { backend_->evaluate(std::move(script)); },
             [this](std::chrono::milliseconds delay, std::function<void()> task) {
                 backend_->dispatch_after(delay, std::move(task));
             }) {
    const char* log = std::getenv("LAUNCHER_BRIDGE_LOG");
    log_bridge_ = log && *log && std::string_view(log) != "0";
}

Application::~Application() {
    shutdown();
}

// The order of registration is also the order of lookup and of shutdown; of two services with one
// name, the first gets the calls.
void Application::register_service(std::unique_ptr<ShellService> service) {
    services_.push_back(std::move(service));
}

// Keeps the address without taking ownership, so the router must outlive message handling. Until
// this is called, each invocation is answered as an unknown command.
void Application::install_command_handler(launcher_lib::CommandRouter& router) {
    router_ = &router;
}

// The callbacks capture this object, so it must stay alive for as long as the backend may call
// them. The exit code is read only after the backend has returned, which lets exit_process set it
// during the run.
runtime::Result<int> Application::run(const ApplicationContext& context) {
    auto ran = backend_->run(
        context.window, context.page, [this](BridgeMessage message) { handle_message(std::move(message)); },
        [this](const std::string& url) { open_external(url); });
    if (!ran) return runtime::fail(ran.error());
    return exit_code_.load();
}

void Application::shutdown() {
    if (shut_down_) return;
    // Set before the loop, so a service that leads back here during its own shutdown does not
    // start a second round.
    shut_down_ = true;
    for (auto& service : services_) service->shutdown();
}

// Sends invocations to the command router, and calls to the window or a service once
// is_operation_permitted accepts the name. One responder is made up front for both routes and
// carries the id that ties the answer to the page's call.
void Application::handle_message(BridgeMessage message) {
    bool invoke = message.kind == CallKind::invoke;
    if (log_bridge_)
        std::cerr << "bridge: #" << message.id << (invoke ? " invoke " : " call ") << message.name << '\n';
    auto responder = std::make_shared<PageResponder>(*backend_, message.id, message.name, log_bridge_);
    if (invoke) {
        // When handle answers false it has not touched the responder, so the rejection below is
        // the first answer.
        if (!router_ || !router_->handle(message.name, std::move(message.args), responder)) {
            responder->reject(Json(kUnknownCommandPrefix + message.name));
        }
        return;
    }
    if (!is_operation_permitted(message.name)) {
        responder->reject(Json(operation_refusal(message.name)));
        return;
    }
    // "store.get" splits into "store" and "get". Without a dot, find gives npos and npos + 1 wraps
    // to 0, so both parts are the whole name. The two views point into message.name and end with
    // this call; a service that finishes later needs its own copy.
    auto dot = message.name.find('.');
    std::string_view service_name = std::string_view(message.name).substr(0, dot);
    std::string_view operation = std::string_view(message.name).substr(dot + 1);
    if (service_name == "window") {
        handle_window_call(operation, message.args, responder);
        return;
    }
    for (auto& service : services_) {
        if (service->name() == service_name) {
            service->call(operation, message.args, responder);
            return;
        }
    }
    // Reached when the name is permitted but no registered service carries its first part.
    responder->reject(Json(operation_refusal(message.name)));
}

void Application::handle_window_call(std::string_view operation, const Json& args,
                                     std::shared_ptr<Responder> responder) {
    if (operation == "close") {
        // Answer first: the page is gone once the window closes.
        responder->resolve(nullptr);
        backend_->close_window();
        return;
    }
    if (operation == "start_dragging") {
        auto started = backend_->start_dragging();
        if (started) {
            responder->resolve(nullptr);
        } else {
            responder->reject(Json(started.error()));
        }
        return;
    }
    if (operation == "toggle_maximize") {
        backend_->toggle_maximize();
        responder->resolve(nullptr);
        return;
    }
    if (operation == "minimize") {
        backend_->minimize();
        responder->resolve(nullptr);
        return;
    }
    // Whatever operation was not matched above is treated as a query for the property given in
    // "name".
    auto name = text_arg(args, "name", "window.query");
    // A missing or wrong argument is turned into a failed result, so it shares the rejection below
    // with a failed query.
    auto answer = name ? backend_->query(*name) : runtime::Result<Json>(runtime::fail(name.error()));
    if (answer) {
        responder->resolve(*answer);
    } else {
        responder->reject(Json(answer.error()));
    }
}

// Calls the service directly because the link comes from the backend and no page call is waiting
// for an answer. With no service named "opener", the link is dropped.
void Application::open_external(const std::string& url) {
    // Links leave the window only through the URL opener and its scheme rule.
    for (auto& service : services_) {
        if (service->name() != "opener") continue;
        struct Ignore final : Responder {
            void resolve(const Json&) override {}
            void reject(const Json& error) override {
                // Expects the error to be a JSON string; get throws for another type.
                std::cerr << "opener: " << error.get<std::string>() << '\n';
            }
        };
        Json args = Json::object();
        args["url"] = url;
        service->call("open_url", args, std::make_shared<Ignore>());
        return;
    }
}

void Application::emit(std::string_view name, const nlohmann::ordered_json& payload) {
    std::string_view phase;
    if (name == "download-progress") {
        // Points into `payload`, which outlives the call below.
        auto found = payload.find("phase");
        if (found != payload.end() && found->is_string()) phase = found->get_ref<const std::string&>();
        if (phase.empty()) phase = "client";
    } else if (name == "verify-progress") {
        // The count of files a verification has read moves as often as bytes do.
        phase = "verify";
    }
    pacer_.emit(phase, emit_script(name, payload));
}

void Application::exit_process(int code) {
    // Stored before quit, because run reads the code as soon as the backend returns.
    exit_code_.store(code);
    backend_->quit();
}

// Replaces the process image in place, so it returns only on failure. The path and arguments are
// prepared before shutdown, so failing to find the executable leaves the services running.
runtime::Status Application::relaunch() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return runtime::fail("Failed to restart: cannot find the launcher's executable: " + error.message());
    // After a self-update the link names the replaced file with a " (deleted)" mark; the new one has the
    // path.
    auto path = executable.string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    auto arguments = own_arguments();
    // If the process's own arguments could not be read, the path stands in as the program name.
    if (arguments.empty()) arguments.push_back(path);
    std::vector<char*> argv;
    // The pointers lead into the strings of arguments, which must not change from here on. The
    // null added after them marks the end for execv.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    shutdown();
    // A successful execv discards this process's memory, and with it any output still buffered.
    std::cout.flush();
    std::cerr.flush();
    ::execv(path.c_str(), argv.data());
    return runtime::fail("Failed to restart: " + path + ": " + std::strerror(errno));
}

}  // namespace shell
