// Start-up sequence: init_config, the five shell services in order, the command handler, the context on its
// own 8 MiB thread, then the shell's event loop on this thread.
#include "lib/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include "commands/config/config.h"
#include "commands/download/content_keys.h"
#include "commands/download/http_client_slot.h"
#include "lib/command_router.h"
#include "log/launcher_log.h"
#include "platform/folders.h"
#include "runtime/large_allocations.h"
#include "shell/app_identity.h"
#include "shell/app_service.h"
#include "shell/application.h"
#include "shell/application_context.h"
#include "shell/config_override.h"
#include "shell/dialog_service.h"
#include "shell/opener_service.h"
#include "shell/process_service.h"
#include "shell/reveal_policy.h"
#include "shell/self_update_build.h"
#include "shell/self_updater.h"
#include "shell/store_service.h"
#include "shell/system_opener.h"
#include "shell/updater_service.h"

namespace launcher_lib {
namespace {

constexpr std::size_t kContextStackSize = 8388608;
constexpr int kStartupFailure = 101;

[[noreturn]] void fatal(const std::string& text) {
    std::cerr << "fatal: " << text << '\n';
    std::exit(kStartupFailure);
}

void load_configuration() {
    auto override_text = shell::config_override_text();
    if (!override_text) fatal(override_text.error());
    if (*override_text) {
        commands::config::init_config(**override_text);
    } else {
        commands::config::init_config();
    }
    commands::download::install_content_trust();
}

struct ContextJob {
    std::optional<runtime::Result<shell::ApplicationContext>> context;
};

void* generate_context_thread(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    job->context = shell::generate_context();
    return nullptr;
}

// The context is large (the whole asset table), so it is built on a thread of its own with a big stack.
shell::ApplicationContext build_context() {
    ContextJob job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_t thread;
    bool created = pthread_attr_setstacksize(&attributes, kContextStackSize) == 0 &&
                   pthread_create(&thread, &attributes, generate_context_thread, &job) == 0;
    pthread_attr_destroy(&attributes);
    if (!created) fatal("unable to create thread with 8MiB stack");
    pthread_setname_np(thread, "gen-context");
    pthread_join(thread, nullptr);
    if (!job.context || !*job.context) {
        std::cerr << "the generated application context failed during its creation"
                  << (job.context ? ": " + job.context->error() : std::string()) << '\n';
        std::exit(kStartupFailure);
    }
    return std::move(**job.context);
}

runtime::Result<std::unique_ptr<shell::SelfUpdater>> make_self_updater() {
    auto http = commands::download::get_http_client();
    if (!http) return runtime::fail(http.error());
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return runtime::fail("Cannot find the launcher's executable: " + error.message());
    shell::UpdaterSettings settings{shell::update_endpoint(), shell::update_public_key(),
                                    std::string(shell::app_version())};
    settings.enabled = shell::self_update_built_in();
    return std::make_unique<shell::SelfUpdater>(std::move(settings), *http, executable);
}

}  // namespace

// The log is a help for support, not a condition for playing: without it the launcher runs on.
void open_log() {
    auto folder = platform::launcher_logs_dir();
    auto opened =
        folder ? launcher_log::open_launcher_log(*folder) : runtime::Status(runtime::fail(folder.error()));
    if (!opened) {
        std::cerr << "warning: " << opened.error() << '\n';
        return;
    }
    launcher_log::log_line(std::string("launcher ") + std::string(shell::app_version()) + " started");
}

void run() {
    runtime::map_large_allocations();
    load_configuration();
    open_log();

    shell::Application app(shell::make_gtk_backend());
    app.register_service(std::make_unique<shell::OpenerService>(
        shell::open_with_system, shell::reveal_in_file_manager, shell::launcher_folders));
    app.register_service(std::make_unique<shell::UpdaterService>(make_self_updater, app));
    auto data_dir = shell::app_data_dir();
    if (!data_dir) fatal(data_dir.error());
    app.register_service(std::make_unique<shell::StoreService>(*data_dir));
    app.register_service(std::make_unique<shell::ProcessService>(app));
    app.register_service(std::make_unique<shell::DialogService>(app.backend()));
    app.register_service(std::make_unique<shell::AppService>(app.backend().engine_version()));
    app.register_service(std::make_unique<shell::EventService>(app));

    // Commands may still be running when the window closes; they end with the process (see below).
    auto* router = new CommandRouter(app);
    app.install_command_handler(*router);

    auto context = build_context();
    auto status = app.run(context);
    if (!status) fatal("the shell failed: " + status.error());

    app.shutdown();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // A download or update still running must not hold the closed launcher open, and its threads must not
    // outlive the objects they use: the process ends here, after everything worth keeping was written.
    std::_Exit(*status);
}

}  // namespace launcher_lib
