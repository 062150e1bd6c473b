// The running application: the shell services and the command handler behind the page bridge, over one
// web-view backend. Every page message is answered exactly once; events reach the page in emission order.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "lib/command_router.h"
#include "runtime/event_sink.h"
#include "shell/event_pacer.h"
#include "shell/process_service.h"
#include "shell/shell_service.h"
#include "shell/web_view_backend.h"

namespace shell {

// Everything the shell needs to open the window: built once at start-up.
struct ApplicationContext {
    WindowSettings window;
    PageSettings page;
};

class Application final : public runtime::EventSink, public ProcessControl {
  public:
    explicit Application(std::unique_ptr<WebViewBackend> backend);
    ~Application() override;

    // Services answer "<service>.<operation>" calls that the permission table grants.
    void register_service(std::unique_ptr<ShellService> service);
    // Takes every "invoke" of the page; names it does not know are refused with "Unknown command: <name>".
    void install_command_handler(launcher_lib::CommandRouter& router);

    WebViewBackend& backend() { return *backend_; }

    // Opens the window and runs the event loop until the window closes; the exit status to end with (0, or
    // the code of "process.exit"). Fails when the shell cannot start.
    runtime::Result<int> run(const ApplicationContext& context);
    // Lets every service write what must survive (stores); called before the process ends.
    void shutdown();

    // One message from the page; main thread.
    void handle_message(BridgeMessage message);

    // Broadcast to every listener of the page; any thread.
    void emit(std::string_view name, const nlohmann::ordered_json& payload) override;

    void exit_process(int code) override;
    runtime::Status relaunch() override;

  private:
    void handle_window_call(std::string_view operation, const Json& args,
                            std::shared_ptr<Responder> responder);
    void open_external(const std::string& url);

    std::unique_ptr<WebViewBackend> backend_;
    EventPacer pacer_;
    std::vector<std::unique_ptr<ShellService>> services_;
    launcher_lib::CommandRouter* router_ = nullptr;
    std::atomic<int> exit_code_{0};
    bool shut_down_ = false;
    bool log_bridge_ = false;
};

}  // namespace shell
