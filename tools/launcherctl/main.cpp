// launcherctl: runs the launcher's commands without a window, for tests, operators and scripts.
//
//   launcherctl [--config FILE] [--platform macos|linux|windows] COMMAND [JSON-ARGS]
//   launcherctl [--config FILE] [--platform macos|linux|windows] --batch   (lines "COMMAND [JSON-ARGS]" on stdin)
//
// Events print as {"event":NAME,"payload":PAYLOAD}, answers as {"command":NAME,"ok":VALUE} or
// {"command":NAME,"error":TEXT}, one per line. Exit status: 0 when the last command succeeded, 1 when it
// failed, 2 for a usage error.
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "commands/config/config.h"
#include "lib/command_router.h"
#include "platform/platform_key.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: launcherctl [--config FILE] [--platform macos|linux|windows] COMMAND [JSON-ARGS]\n"
    "       launcherctl [--config FILE] [--platform macos|linux|windows] --batch\n";

// Every line goes through here so events from worker threads never interleave with answers.
class LinePrinter {
public:
    void print(const Json& line) {
        std::lock_guard lock(mutex_);
        std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
    }

private:
    std::mutex mutex_;
};

class PrintingEventSink final : public runtime::EventSink {
public:
    explicit PrintingEventSink(LinePrinter& printer) : printer_(printer) {}
    void emit(std::string_view name, const Json& payload) override {
        Json line = Json::object();
        line["event"] = name;
        line["payload"] = payload;
        printer_.print(line);
    }

private:
    LinePrinter& printer_;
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
bool run_command(launcher_lib::CommandRouter& router, LinePrinter& printer, const std::string& name,
                 const std::string& args_text) {
    Json line = Json::object();
    line["command"] = name;
    Json args = Json::object();
    if (!args_text.empty()) {
        args = Json::parse(args_text, nullptr, false);
        if (args.is_discarded()) {
            line["error"] = "invalid JSON arguments: " + args_text;
            printer.print(line);
            return false;
        }
    }
    auto responder = std::make_shared<PromiseResponder>();
    auto answer = responder->answer();
    if (!router.handle(name, std::move(args), responder)) {
        line["error"] = "unknown command `" + name + "`";
        printer.print(line);
        return false;
    }
    auto [ok, value] = answer.get();
    line[ok ? "ok" : "error"] = value;
    printer.print(line);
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
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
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

    LinePrinter printer;
    PrintingEventSink events(printer);
    launcher_lib::CommandRouter router(events);

    if (!batch) {
        return run_command(router, printer, positional[0], positional.size() > 1 ? positional[1] : "") ? kExitOk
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
