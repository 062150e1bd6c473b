// launcherctl: runs the launcher's commands without a window, for tests, operators and scripts.
//
//   launcherctl [--json] [--config FILE] [--platform macos|linux|windows] COMMAND [JSON-ARGS]
//   launcherctl [--json] [--config FILE] [--platform macos|linux|windows] --batch   (lines "COMMAND
//   [JSON-ARGS]" on stdin)
//
// Events print as {"event":NAME,"payload":PAYLOAD}, answers as {"command":NAME,"ok":VALUE} or
// {"command":NAME,"error":TEXT}, one per line. When standard output is a terminal and --json is not given, a
// person watches instead: download progress redraws one line on standard error and each answer ends as a
// plain line ("start_download: done"). Exit status: 0 when the last command succeeded, 1 when it failed, 2
// for a usage error.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "commands/config/config.h"
#include "commands/download/content_keys.h"
#include "lib/command_router.h"
#include "platform/platform_key.h"
#include "terminal_view.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: launcherctl [--json] [--config FILE] [--platform macos|linux|windows] COMMAND [JSON-ARGS]\n"
    "       launcherctl [--json] [--config FILE] [--platform macos|linux|windows] --batch\n"
    "       launcherctl --help | --version\n";

constexpr const char* kHelp =
    "Runs the launcher's commands without a window.\n"
    "\n"
    "Commands (JSON-ARGS is one JSON object):\n"
    "  get_config '{\"key\":\"NAME\"}'              a configuration value for this platform\n"
    "  read_client_files                           the installed client's files with sizes and MD5 digests\n"
    "  clean_client '{\"manifest\":{...}}'          removes installed files the manifest does not list\n"
    "  start_download                              checks the client against the CDN and downloads what "
    "differs\n"
    "  apply_update                                installs an update staged while the game ran\n"
    "  has_staged_update                           true when an update waits to be applied\n"
    "  repair_client                               deletes the client and downloads it again\n"
    "  start_game '{\"clientName\":\"NAME\"}'         starts the named game client\n"
    "  get_graphics_engine                         the engine the client last used (0 unknown, 1, 2)\n"
    "  check_installed_client                      true when an installed client is found\n"
    "  is_client_running                           true while the game client runs\n"
    "  get_repair_size                             bytes a repair downloads (null when not known yet)\n"
    "  get_folders                                 the install folder and the log folder\n"
    "  cancel_download                             stops the running download (in --batch)\n"
    "\n"
    "Options:\n"
    "  --json             JSON lines even on a terminal (always so when output is not a terminal)\n"
    "  --batch            reads lines \"COMMAND [JSON-ARGS]\" from standard input; # starts a comment\n"
    "  --config FILE      uses FILE instead of the built-in configuration\n"
    "  --platform NAME    answers as on macos, linux or windows\n"
    "  --help, -h         this text\n"
    "  --version          the version of launcherctl\n"
    "\n"
    "Exit status: 0 when the last command succeeded, 1 when it failed, 2 for a usage error.\n";

// Where events and answers go. Every call is serialised, so events from worker threads never interleave with
// answers.
class Printer {
  public:
    virtual ~Printer() = default;
    virtual void event(std::string_view name, const Json& payload) = 0;
    virtual void answer(const std::string& command, bool ok, const Json& value) = 0;
};

// JSON lines on standard output, for scripts and tests.
class JsonPrinter final : public Printer {
  public:
    void event(std::string_view name, const Json& payload) override {
        Json line = Json::object();
        line["event"] = name;
        line["payload"] = payload;
        print(line);
    }
    void answer(const std::string& command, bool ok, const Json& value) override {
        Json line = Json::object();
        line["command"] = command;
        line[ok ? "ok" : "error"] = value;
        print(line);
    }

  private:
    void print(const Json& line) {
        std::lock_guard lock(mutex_);
        std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
    }
    std::mutex mutex_;
};

// For a person at a terminal: progress redraws one line on standard error, everything else ends as plain
// lines.
class TerminalPrinter final : public Printer {
  public:
    void event(std::string_view name, const Json& payload) override {
        std::lock_guard lock(mutex_);
        if (name == "download-progress") {
            if (auto line = launcherctl::progress_line(payload)) redraw(*line);
            return;
        }
        clear();
        std::cerr << launcherctl::event_line(name, payload) << '\n' << std::flush;
    }
    void answer(const std::string& command, bool ok, const Json& value) override {
        std::lock_guard lock(mutex_);
        clear();
        std::cout << launcherctl::result_line(command, ok, value) << '\n' << std::flush;
    }

  private:
    // Redraws at most ten times a second; the newest line always wins the next redraw.
    void redraw(const std::string& line) {
        auto now = std::chrono::steady_clock::now();
        if (showing_ && now - last_redraw_ < std::chrono::milliseconds(100)) return;
        last_redraw_ = now;
        showing_ = true;
        std::cerr << "\r\x1b[2K" << line << std::flush;
    }
    void clear() {
        if (!showing_) return;
        showing_ = false;
        std::cerr << "\r\x1b[2K" << std::flush;
    }
    std::mutex mutex_;
    bool showing_ = false;
    std::chrono::steady_clock::time_point last_redraw_{};
};

class PrintingEventSink final : public runtime::EventSink {
  public:
    explicit PrintingEventSink(Printer& printer) : printer_(printer) {}
    void emit(std::string_view name, const Json& payload) override { printer_.event(name, payload); }

  private:
    Printer& printer_;
};

// Hands the one answer of an invocation back to the waiting driver.
class PromiseResponder final : public launcher_lib::Responder {
  public:
    void resolve(const Json& value) override { settle({true, value}); }
    void reject(const Json& error) override { settle({false, error}); }
    std::future<std::pair<bool, Json>> answer() { return promise_.get_future(); }

  private:
    void settle(std::pair<bool, Json> outcome) {
        std::call_once(settled_, [&] { promise_.set_value(std::move(outcome)); });
    }
    std::promise<std::pair<bool, Json>> promise_;
    std::once_flag settled_;
};

// Runs one command to its answer and prints it; true when it succeeded.
bool run_command(launcher_lib::CommandRouter& router, Printer& printer, const std::string& name,
                 const std::string& args_text) {
    Json args = Json::object();
    if (!args_text.empty()) {
        args = Json::parse(args_text, nullptr, false);
        if (args.is_discarded()) {
            printer.answer(name, false, "invalid JSON arguments: " + args_text);
            return false;
        }
    }
    auto responder = std::make_shared<PromiseResponder>();
    auto answer = responder->answer();
    if (!router.handle(name, std::move(args), responder)) {
        printer.answer(name, false, "unknown command `" + name + "`");
        return false;
    }
    auto [ok, value] = answer.get();
    printer.answer(name, ok, value);
    return ok;
}

// Splits "COMMAND [JSON-ARGS]" at the first run of blanks.
std::pair<std::string, std::string> split_line(const std::string& line) {
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos) return {};
    auto end = line.find_first_of(" \t", start);
    if (end == std::string::npos) return {line.substr(start), ""};
    auto args = line.find_first_not_of(" \t", end);
    return {line.substr(start, end - start), args == std::string::npos ? "" : line.substr(args)};
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> config_file;
    bool batch = false;
    bool json = false;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--config" && i + 1 < argc) {
            config_file = argv[++i];
        } else if (arg == "--platform" && i + 1 < argc) {
            auto chosen = platform::parse_platform(argv[++i]);
            if (!chosen) {
                std::cerr << "launcherctl: unknown platform '" << argv[i] << "'\n" << kUsage;
                return kExitUsage;
            }
            platform::select_platform(*chosen);
        } else if (arg == "--batch") {
            batch = true;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--version") {
            std::cout << "launcherctl " << LAUNCHER_VERSION << '\n';
            return kExitOk;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage << '\n' << kHelp;
            return kExitOk;
        } else if (arg.starts_with("--") && positional.empty()) {
            std::cerr << "launcherctl: unknown option '" << arg << "'\n" << kUsage;
            return kExitUsage;
        } else {
            positional.push_back(arg);
        }
    }
    if (batch ? !positional.empty() : (positional.empty() || positional.size() > 2)) {
        std::cerr << kUsage;
        return kExitUsage;
    }

    if (config_file) {
        std::ifstream in(*config_file, std::ios::binary);
        if (!in) {
            std::cerr << "launcherctl: cannot read " << *config_file << '\n';
            return kExitUsage;
        }
        std::ostringstream text;
        text << in.rdbuf();
        commands::config::init_config(text.str());
    } else {
        commands::config::init_config();
    }
    commands::download::install_content_trust();

    JsonPrinter json_printer;
    TerminalPrinter terminal_printer;
    Printer& printer =
        json || isatty(STDOUT_FILENO) == 0 ? static_cast<Printer&>(json_printer) : terminal_printer;
    PrintingEventSink events(printer);
    launcher_lib::CommandRouter router(events);

    if (!batch) {
        return run_command(router, printer, positional[0], positional.size() > 1 ? positional[1] : "")
                   ? kExitOk
                   : kExitFailed;
    }
    bool last_ok = true;
    std::string line;
    while (std::getline(std::cin, line)) {
        auto [name, args] = split_line(line);
        if (name.empty() || name.starts_with('#')) continue;
        last_ok = run_command(router, printer, name, args);
    }
    return last_ok ? kExitOk : kExitFailed;
}
