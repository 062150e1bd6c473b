// launcherctl: runs the launcher's commands without a window, for tests, operators and scripts.
//
//   launcherctl [--json] [--config FILE] [--platform NAME] [--limit-rate MB/S] COMMAND [JSON-ARGS]
//   launcherctl [--json] [--config FILE] [--platform NAME] [--limit-rate MB/S] --batch   (lines
//   "COMMAND [JSON-ARGS]" on stdin)
//
// Events print as {"event":NAME,"payload":PAYLOAD}, answers as {"command":NAME,"ok":VALUE} or
// {"command":NAME,"error":TEXT}, one per line. When standard output is a terminal and --json is not given, a
// person watches instead: download progress redraws one line on standard error, events read as sentences,
// other lines written to standard error end the progress line first, and each answer ends as a plain line
// ("start_download: done"). Exit status: 0 when the last command succeeded, 1 when it failed, 2 for a usage
// error (an unknown command among them). Ctrl-C says so and ends the process as interrupted by the signal.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "command_help.h"
#include "commands/config/config.h"
#include "commands/download/content_keys.h"
#include "commands/download/http_client_slot.h"
#include "lib/args_json.h"
#include "lib/command_router.h"
#include "limit_rate.h"
#include "platform/platform_key.h"
#include "runtime/large_allocations.h"
#include "stderr_relay.h"
#include "terminal_view.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: launcherctl [--json] [--config FILE] [--platform macos|linux|windows] [--limit-rate MB/S]\n"
    "                   COMMAND [JSON-ARGS]\n"
    "       launcherctl [--json] [--config FILE] [--platform macos|linux|windows] [--limit-rate MB/S]\n"
    "                   --batch\n"
    "       launcherctl --help | --version\n";

// Where events and answers go. Every call is serialised, so events from worker threads never interleave with
// answers.
class Printer {
  public:
    virtual ~Printer() = default;
    virtual void event(std::string_view name, const Json& payload) = 0;
    virtual void answer(const std::string& command, bool ok, const Json& value) = 0;
    // A line for the person, not an answer: on standard error.
    virtual void notice(const std::string& line) = 0;
    // Answers are read by a person: failures may carry hints.
    virtual bool for_people() const = 0;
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
    void notice(const std::string& line) override {
        std::lock_guard lock(mutex_);
        launcherctl::write_all(STDERR_FILENO, line + "\n");
    }
    bool for_people() const override { return false; }

  private:
    void print(const Json& line) {
        std::lock_guard lock(mutex_);
        std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
    }
    std::mutex mutex_;
};

// For a person at a terminal: progress redraws one line on standard error, everything else ends as plain
// lines, and a progress line is always ended before another line is shown.
class TerminalPrinter final : public Printer {
  public:
    // Where the terminal's standard error is (standard error itself may be relayed).
    void use_error_output(int fd) {
        std::lock_guard lock(mutex_);
        err_ = fd;
    }
    void event(std::string_view name, const Json& payload) override {
        std::lock_guard lock(mutex_);
        if (name == "download-progress") {
            if (auto line = launcherctl::progress_line(payload)) redraw(*line);
            return;
        }
        if (name == "verify-progress") {
            if (auto line = launcherctl::verify_line(payload)) redraw(*line);
            return;
        }
        clear();
        launcherctl::write_all(err_, launcherctl::event_line(name, payload) + "\n");
    }
    void answer(const std::string& command, bool ok, const Json& value) override {
        std::lock_guard lock(mutex_);
        clear();
        std::cout << launcherctl::result_line(command, ok, value) << '\n' << std::flush;
    }
    void notice(const std::string& line) override {
        std::lock_guard lock(mutex_);
        clear();
        launcherctl::write_all(err_, line + "\n");
    }
    bool for_people() const override { return true; }

  private:
    // Redraws at most ten times a second; the newest line always wins the next redraw.
    void redraw(const std::string& line) {
        auto now = std::chrono::steady_clock::now();
        if (showing_ && now - last_redraw_ < std::chrono::milliseconds(100)) return;
        last_redraw_ = now;
        showing_ = true;
        launcherctl::write_all(err_, "\r\x1b[2K" + line);
    }
    void clear() {
        if (!showing_) return;
        showing_ = false;
        launcherctl::write_all(err_, "\r\x1b[2K");
    }
    std::mutex mutex_;
    int err_ = STDERR_FILENO;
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

// "unknown command `x`", with the nearest command name when one is close.
std::string unknown_command_text(const launcher_lib::CommandRouter& router, const std::string& name) {
    std::string text = "unknown command `" + name + "`";
    if (auto nearest = launcherctl::nearest_command(name, router.command_names())) {
        return text + "; did you mean `" + std::string(*nearest) + "`?";
    }
    return text + "; launcherctl --help lists the commands";
}

// Runs one command to its answer and prints it: kExitOk, kExitFailed, or kExitUsage for an unknown command.
int run_command(launcher_lib::CommandRouter& router, Printer& printer, const std::string& name,
                const std::string& args_text) {
    Json args = Json::object();
    if (!args_text.empty()) {
        auto read = launcher_lib::parse_args_json(args_text);
        if (!read) {
            printer.answer(name, false, "invalid JSON arguments: " + args_text);
            return kExitFailed;
        }
        args = std::move(*read);
    }
    auto responder = std::make_shared<PromiseResponder>();
    auto answer = responder->answer();
    if (!router.handle(name, std::move(args), responder)) {
        printer.answer(name, false, unknown_command_text(router, name));
        return kExitUsage;
    }
    auto [ok, value] = answer.get();
    if (!ok && printer.for_people() && name == "start_game" && value.is_string()) {
        auto clients = commands::config::get_platform_value("CLIENTS");
        if (clients) value = launcherctl::with_client_names(value.get<std::string>(), *clients);
    }
    printer.answer(name, ok, value);
    return ok ? kExitOk : kExitFailed;
}

// Ctrl-C: says so on its own line (a progress line is ended first), then ends the process as interrupted by
// the signal, as the shell expects and as it always did: whatever a download has written stays where it is,
// for the next start_download to go on from. SIGINT must be blocked in every thread before this is made
// (see interrupt_set).
class InterruptWatch {
  public:
    explicit InterruptWatch(Printer& printer) : printer_(printer), thread_([this] { watch(); }) {}
    ~InterruptWatch() {
        finished_ = true;
        pthread_kill(thread_.native_handle(), SIGINT);
        thread_.join();
    }
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    static sigset_t interrupt_set() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        return set;
    }

  private:
    void watch() {
        sigset_t interrupt = interrupt_set();
        int signal_number = 0;
        while (sigwait(&interrupt, &signal_number) != 0) {
        }
        if (finished_) return;
        printer_.notice("launcherctl: interrupted; the next start_download goes on from what was downloaded");
        std::cout.flush();
        std::signal(SIGINT, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
        raise(SIGINT);
        _exit(128 + SIGINT);
    }

    Printer& printer_;
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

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
    runtime::map_large_allocations();
    std::optional<std::string> config_file;
    std::optional<std::uint64_t> limit_rate;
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
        } else if (arg == "--limit-rate" && i + 1 < argc) {
            limit_rate = launcherctl::parse_limit_rate(argv[++i]);
            if (!limit_rate) {
                std::cerr
                    << "launcherctl: --limit-rate takes a speed in MB/s (for example 5 or 2.5) or off, not '"
                    << argv[i] << "'\n"
                    << kUsage;
                return kExitUsage;
            }
        } else if (arg == "--batch") {
            batch = true;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--version") {
            std::cout << "launcherctl " << LAUNCHER_VERSION << '\n';
            return kExitOk;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage << '\n' << launcherctl::help_text();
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
    if (limit_rate) commands::download::set_download_limit(*limit_rate);

    // Before any thread starts, so Ctrl-C reaches only the watch below.
    sigset_t interrupt = InterruptWatch::interrupt_set();
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);

    int status = kExitOk;
    {
        JsonPrinter json_printer;
        TerminalPrinter terminal_printer;
        const bool for_people = !json && isatty(STDOUT_FILENO) != 0;
        Printer& printer = for_people ? static_cast<Printer&>(terminal_printer) : json_printer;
        // Lines the launcher's parts write to standard error themselves never land on a progress line.
        std::optional<launcherctl::StderrRelay> relay;
        if (for_people) {
            relay.emplace([&](const std::string& line) { terminal_printer.notice(line); });
            terminal_printer.use_error_output(relay->original());
        }
        PrintingEventSink events(printer);
        launcher_lib::CommandRouter router(events);
        InterruptWatch watch(printer);

        if (!batch) {
            status = run_command(router, printer, positional[0], positional.size() > 1 ? positional[1] : "");
        } else {
            std::string line;
            while (std::getline(std::cin, line)) {
                auto [name, args] = split_line(line);
                if (name.empty() || name.starts_with('#')) continue;
                status = run_command(router, printer, name, args);
            }
        }
        router.wait_idle();
    }
    return status;
}
