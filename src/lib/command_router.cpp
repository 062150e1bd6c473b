// The table of application commands and the one place where results and failures become answers.
#include "lib/command_router.h"

#include <algorithm>
#include <exception>

#include "commands/config/config.h"
#include "commands/download/client_versions.h"
#include "commands/download/download_cancel.h"
#include "commands/download/http_client_slot.h"
#include "commands/download/last_verified_manifest.h"
#include "commands/download/repair_client.h"
#include "commands/download/staged_update_commands.h"
#include "commands/download/start_download.h"
#include "commands/download/verify_client.h"
#include "commands/files/files_commands.h"
#include "commands/game/client_process.h"
#include "commands/game/game_guard.h"
#include "commands/game/graphics_engine.h"
#include "commands/game/start_game.h"
#include "commands/location/location_commands.h"
#include "lib/command_args.h"
#include "log/launcher_log.h"
#include "platform/folders.h"
#include "platform/platform_key.h"

namespace launcher_lib {
namespace {

using Json = nlohmann::ordered_json;

// Like the other bodies in the table, it returns a JSON value or a failure text and never touches
// the responder; `answer` turns the one into resolve and the other into reject.
runtime::Result<Json> get_config(const CommandArgs& args, AppHandle&) {
    auto key = args.text("key");
    if (!key) return runtime::fail(key.error());
    auto value = commands::config::get_platform_value(*key);
    if (!value) return runtime::fail(commands::config::missing_key_error(*key, platform::active_platform()));
    // Members of configuration objects leave in ascending key order, which the sorted value already has.
    return Json(*value);
}

runtime::Result<Json> clean_client(const CommandArgs& args, AppHandle&) {
    auto manifest = args.value("manifest");
    if (!manifest) return runtime::fail(manifest.error());
    // The first dereference opens the result, the second follows the pointer into the arguments.
    // The manifest is therefore read in place, which holds because `answer` keeps the arguments
    // alive until the body returns.
    auto removed = commands::files::clean_client(**manifest);
    if (!removed) return runtime::fail(removed.error());
    return Json(*removed);
}

runtime::Result<Json> read_client_files(const CommandArgs&, AppHandle&) {
    auto files = commands::files::read_client_files();
    if (!files) return runtime::fail(files.error());
    return commands::files::inventory_to_json(*files);
}

runtime::Result<Json> start_game(const CommandArgs& args, AppHandle&) {
    auto client_name = args.text("clientName");
    if (!client_name) return runtime::fail(client_name.error());
    auto started = commands::game::start_game(*client_name);
    if (!started) return runtime::fail(started.error());
    // Success carries no data, so the page gets null; a failed start is told apart by the
    // rejection.
    return Json(nullptr);
}

runtime::Result<Json> get_graphics_engine(const CommandArgs&, AppHandle&) {
    auto engine = commands::game::get_graphics_engine();
    if (!engine) return runtime::fail(engine.error());
    return Json(*engine);
}

// null on success, the error text otherwise.
runtime::Result<Json> null_or_error(const runtime::Status& status) {
    if (!status) return runtime::fail(status.error());
    return Json(nullptr);
}

// The body runs on a pool thread and the page is answered only when the call returns; until then
// the event sink handed over here is the way to report to it.
runtime::Result<Json> start_download(const CommandArgs&, AppHandle& app) {
    return null_or_error(commands::download::start_download(app.events));
}

runtime::Result<Json> apply_update(const CommandArgs&, AppHandle& app) {
    return null_or_error(commands::download::apply_update(app.events));
}

runtime::Result<Json> has_staged_update(const CommandArgs&, AppHandle&) {
    return Json(commands::download::has_staged_update());
}

runtime::Result<Json> repair_client(const CommandArgs&, AppHandle& app) {
    return null_or_error(commands::download::repair_client(app.events));
}

runtime::Result<Json> verify_client(const CommandArgs&, AppHandle& app) {
    return null_or_error(commands::download::verify_client(app.events));
}

// Marked synchronous in the table, so it takes effect on the calling thread. Queued in the pool,
// it could wait behind the very download it is meant to cancel.
runtime::Result<Json> cancel_download(const CommandArgs&, AppHandle&) {
    commands::download::cancel_download();
    return Json(nullptr);
}

// The speed limit of every download, running ones included: bytes a second, 0 for none.
runtime::Result<Json> set_download_limit(const CommandArgs& args, AppHandle&) {
    // A missing, negative or fractional rate fails here, before the limit is touched, so the
    // earlier limit stays in force. 0 passes as a valid count.
    auto rate = args.count("bytesPerSecond");
    if (!rate) return runtime::fail(rate.error());
    commands::download::set_download_limit(*rate);
    return Json(nullptr);
}

runtime::Result<Json> is_client_running(const CommandArgs&, AppHandle&) {
    return Json(commands::game::is_client_running());
}

runtime::Result<Json> is_game_running(const CommandArgs&, AppHandle&) {
    return Json(commands::game::is_game_running());
}

runtime::Result<Json> check_installed_client(const CommandArgs&, AppHandle&) {
    return Json(commands::download::check_installed_client());
}

runtime::Result<Json> get_repair_size(const CommandArgs&, AppHandle&) {
    auto size = commands::download::last_verified_archive_size();
    // Having no size is an answer and not a failure: the page gets null and must be ready for it.
    return size ? Json(*size) : Json(nullptr);
}

// The folders the page offers to open in the file manager: the client install folder and the log folder.
runtime::Result<Json> get_folders(const CommandArgs&, AppHandle&) {
    // Both folders must be known before anything is answered. If either lookup fails, the whole
    // command fails with that text, the game folder's first, and the page never sees an object
    // with one member.
    auto game = platform::client_install_dir();
    if (!game) return runtime::fail(game.error());
    auto logs = platform::launcher_logs_dir();
    if (!logs) return runtime::fail(logs.error());
    Json folders = Json::object();
    folders["game"] = game->string();
    folders["logs"] = logs->string();
    return folders;
}

// The launcher's version, the installed game's (null when none was verified) and the CDN's (null until this
// process fetched its manifest).
runtime::Result<Json> get_versions(const CommandArgs&, AppHandle&) {
    // Tests whether a version is present, not its value, so version 0 is answered as 0 and only an
    // absent one becomes null.
    auto version_or_null = [](std::optional<std::uint32_t> version) {
        return version ? Json(*version) : Json(nullptr);
    };
    Json versions = Json::object();
    versions["launcher"] = LAUNCHER_VERSION;
    versions["installed"] = version_or_null(commands::download::installed_client_version());
    versions["available"] = version_or_null(commands::download::offered_client_version());
    return versions;
}

// --- the install folder: where it is, whether another folder may hold the game, choosing one, moving there
// ---

runtime::Result<Json> get_install_location(const CommandArgs&, AppHandle&) {
    // The location commands already give a JSON result or a failure, so their results pass through
    // unchanged.
    return commands::location::get_install_location();
}

runtime::Result<Json> check_install_location(const CommandArgs& args, AppHandle&) {
    auto path = args.text("path");
    if (!path) return runtime::fail(path.error());
    return commands::location::check_install_location(*path);
}

runtime::Result<Json> set_install_location(const CommandArgs& args, AppHandle&) {
    auto path = args.text("path");
    if (!path) return runtime::fail(path.error());
    return commands::location::set_install_location(*path);
}

runtime::Result<Json> move_install(const CommandArgs& args, AppHandle& app) {
    auto path = args.text("path");
    if (!path) return runtime::fail(path.error());
    return commands::location::move_install(*path, app.events);
}

// Counted in bytes of the dumped JSON, quotes and escapes included. A text of 250 plain letters
// dumps to 252 bytes; the log shows the opening quote, 199 letters and the ellipsis.
constexpr std::size_t kLoggedTextLimit = 200;

// A short form of a value for the log: scalars and short texts as JSON, anything larger only by its size,
// so neither whole manifests nor file lists reach the log.
std::string loggable(const Json& value) {
    // Containers are handled before dump is called, so a manifest with a huge file list is never
    // serialised just for a log line. An object of two members gives "{2 entries}", whatever they
    // hold.
    if (value.is_object()) return "{" + std::to_string(value.size()) + " entries}";
    if (value.is_array()) return "[" + std::to_string(value.size()) + " items]";
    std::string text = value.dump();
    if (text.size() > kLoggedTextLimit) return text.substr(0, kLoggedTextLimit) + "…";
    return text;
}

}  // namespace

// The flag in each row is `synchronous`: true runs the body on the thread that calls `handle`,
// false queues it in the pool. cancel_download and set_download_limit need true so that they reach
// a running download even when every worker is busy. A synchronous body holds up its caller, so
// one that may take long belongs in the pool. Names must be unique, as `handle` takes the first
// match.
CommandRouter::CommandRouter(runtime::EventSink& events, std::size_t workers)
    : app_{events},
      commands_{
          {"get_config", true, get_config},
          {"clean_client", false, clean_client},
          {"read_client_files", false, read_client_files},
          {"start_download", false, start_download},
          {"apply_update", false, apply_update},
          {"has_staged_update", false, has_staged_update},
          {"repair_client", false, repair_client},
          {"verify_client", false, verify_client},
          {"start_game", false, start_game},
          {"get_graphics_engine", false, get_graphics_engine},
          {"cancel_download", true, cancel_download},
          {"set_download_limit", true, set_download_limit},
          {"is_client_running", false, is_client_running},
          {"is_game_running", false, is_game_running},
          {"check_installed_client", false, check_installed_client},
          {"get_folders", true, get_folders},
          {"get_repair_size", false, get_repair_size},
          {"get_versions", false, get_versions},
          {"get_install_location", false, get_install_location},
          {"check_install_location", false, check_install_location},
          {"set_install_location", false, set_install_location},
          {"move_install", false, move_install},
      },
      pool_(workers) {
    // A move cut off by a crash is settled before any command looks at the install folder.
    commands::location::finish_interrupted_move_at_start();
}

// Queued tasks hold `this` and a pointer into the command table, so they have to finish before the
// members go away. Destroying the router can therefore take as long as the commands still running.
CommandRouter::~CommandRouter() {
    pool_.wait_idle();
}

// Names come in table order, as views and not copies.
std::vector<std::string_view> CommandRouter::command_names() const {
    std::vector<std::string_view> names;
    for (const auto& command : commands_) names.push_back(command.name);
    return names;
}

// Returns false for an unknown name without using the responder, so the caller has to answer that
// request itself. True means the command was taken on: a synchronous one has been answered by
// then, a pooled one may still be waiting.
bool CommandRouter::handle(std::string_view name, Json args, std::shared_ptr<Responder> responder) {
    auto command = std::find_if(commands_.begin(), commands_.end(),
                                [&](const Command& candidate) { return candidate.name == name; });
    if (command == commands_.end()) return false;
    if (command->synchronous) {
        answer(*command, args, app_, *responder);
        return true;
    }
    // The task owns the arguments and a share of the responder, because both must outlive this
    // call. The iterator becomes a plain pointer to the table row, which stays valid only while
    // the table is left unchanged. With several workers, commands may finish in another order than
    // they were submitted.
    pool_.submit([this, command = &*command, args = std::move(args), responder = std::move(responder)] {
        answer(*command, args, app_, *responder);
    });
    return true;
}

// Runs one command from log line to reply, on the caller's thread or a pool thread. The invocation
// is logged before the body starts, so a command that hangs or crashes still leaves its name and
// arguments in the log. Afterwards the responder gets either resolve or reject, depending on the
// result.
void CommandRouter::answer(const Command& command, const Json& args, AppHandle& app, Responder& responder) {
    CommandArgs reader(command.name, args);
    std::string invocation(command.name);
    // Arguments that are not an object have no names to list, so only the command name is logged.
    // With an object the line reads, for example, "command set_download_limit
    // bytesPerSecond=500000".
    if (args.is_object()) {
        for (const auto& [key, value] : args.items()) invocation += " " + key + "=" + loggable(value);
    }
    launcher_log::log_line("command " + invocation);
    runtime::Result<Json> result;
    try {
        result = command.body(reader, app);
    } catch (const std::exception& fault) {
        // A body is not supposed to throw; the page still gets its answer.
        result = runtime::fail(std::string("Internal error: ") + fault.what());
    }
    if (result) {
        // Only the log gets the shortened form; the responder receives the whole result.
        launcher_log::log_line(std::string(command.name) + " answered " + loggable(*result));
        responder.resolve(*result);
    } else {
        launcher_log::log_line(std::string(command.name) + " failed: " + result.error());
        // The error is wrapped as a JSON text, the same wording that was logged. Failures are
        // logged in full, without the length limit of `loggable`.
        responder.reject(Json(result.error()));
    }
}

// Concerns pooled commands only; a synchronous one is finished when its `handle` call returns.
void CommandRouter::wait_idle() {
    pool_.wait_idle();
}

}  // namespace launcher_lib
