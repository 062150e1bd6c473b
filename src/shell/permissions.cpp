// The permission table granted to the page.
#include "shell/permissions.h"

#include <array>

#include "shell/bridge_message.h"

namespace shell {
namespace {

// Holds the fixed list of operations the page may call, grouped by service, and answers queries
// against it. The arrays feed kTable, which permission_table() exposes and
// is_operation_permitted() searches. Whatever isn't listed is refused.
constexpr std::array<std::string_view, 5> kApp{"name", "version", "identifier", "bundle_type",
                                               "shell_version"};
constexpr std::array<std::string_view, 2> kEvent{"emit", "emit_to"};
constexpr std::array<std::string_view, 5> kWindow{"close", "start_dragging", "toggle_maximize", "minimize",
                                                  "query"};
constexpr std::array<std::string_view, 2> kOpener{"open_url", "reveal_item"};
constexpr std::array<std::string_view, 14> kStore{"load",    "get_store", "get",    "set",  "has",
                                                  "delete",  "clear",     "reset",  "keys", "values",
                                                  "entries", "length",    "reload", "save"};
constexpr std::array<std::string_view, 4> kUpdater{"check", "download", "install", "download_and_install"};
constexpr std::array<std::string_view, 2> kProcess{"exit", "relaunch"};
constexpr std::array<std::string_view, 5> kDialog{"ask", "confirm", "message", "open", "save"};

// A service's array grants nothing until it has a row here. Keep the array sizes exact: a size too
// large still compiles and adds blank entries.
constexpr std::array<PermissionRow, 8> kTable{{
    {"app", kApp},
    {"event", kEvent},
    {"window", kWindow},
    {"opener", kOpener},
    {"store", kStore},
    {"updater", kUpdater},
    {"process", kProcess},
    {"dialog", kDialog},
}};

}  // namespace

// The span views static data, so it stays valid for the whole run.
std::span<const PermissionRow> permission_table() {
    return kTable;
}

bool is_operation_permitted(std::string_view operation) {
    // Splits at the first dot: "store.get" gives "store" and "get", while "store.get.x" looks for
    // "get.x" and is refused.
    auto dot = operation.find('.');
    if (dot == std::string_view::npos) return false;
    auto service = operation.substr(0, dot);
    auto name = operation.substr(dot + 1);
    for (const auto& row : kTable) {
        if (row.service != service) continue;
        for (auto granted : row.operations) {
            if (granted == name) return true;
        }
    }
    return false;
}

// Only builds the message and doesn't consult the table, so the caller must already have decided
// to refuse.
std::string operation_refusal(std::string_view operation) {
    return kOperationNotAllowedPrefix + std::string(operation);
}

}  // namespace shell
