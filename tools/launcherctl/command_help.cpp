/*
 * Builds the --help text from two tables, one of commands and one of options, and picks the known
 * name closest to a mistyped one. help_text measures the left column over both tables before it
 * writes a row, so that all descriptions start at the same position. nearest_command does not read
 * the command table: it compares the typed word with the names its caller passes in, using
 * lower-case copies and an edit distance. The command table is the only lasting state, built on
 * first use and constant from then on.
 */
#include "command_help.h"

#include <algorithm>
#include <cctype>

namespace launcherctl {
namespace {

// Both views point at string literals, which live as long as the program.
struct OptionHelp {
    std::string_view name;
    std::string_view what;
};

// Printed in this order. A name includes its value placeholder, as in "--config FILE", and so
// counts in full towards the column width.
constexpr OptionHelp kOptions[] = {
    {"--json", "JSON lines even on a terminal (always so when output is not a terminal)"},
    {"--batch", "reads lines \"COMMAND [JSON-ARGS]\" from standard input; # starts a comment"},
    {"--config FILE", "uses FILE instead of the built-in configuration"},
    {"--platform NAME", "answers as on macos, linux or windows"},
    {"--limit-rate MB/S",
     "limits every download to MB/S (1 MB = 1,000,000 bytes; 2.5 or 0.5 too; off: none)"},
    {"--help, -h", "this text"},
    {"--version", "the version of launcherctl"},
};

std::string lower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// Counts the fewest single-letter insertions, deletions and replacements that turn a into b,
// keeping one row of the usual table. After pass i, row[j] is the distance from the first i
// letters of a to the first j of b. For "ab" and "b" the row goes from 0 1 to 1 1 to 2 1, so the
// result is 1.
std::size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    // Reaching j letters from an empty text takes j insertions; with an empty a this row is
    // already the answer.
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Saved before row[0] is overwritten, because the first column still needs the previous
        // row's value.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            // At this point row[j] still belongs to the previous row (a deletion), row[j - 1] to
            // the current one (an insertion), and diagonal to the previous row one column back (a
            // match or replacement).
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// width must be at least left.size(), or the unsigned subtraction wraps to a huge padding. With
// width 10, "--json" gets 10 - 6 + 2 = 6 spaces.
void append_row(std::string& text, std::string_view left, std::size_t width, std::string_view right) {
    text += "  ";
    text += left;
    text.append(width - left.size() + 2, ' ');
    text += right;
    text += '\n';
}

}  // namespace

const std::vector<CommandHelp>& command_help() {
    // Being static, the table outlives each call, so callers may keep the returned reference and
    // the views in it.
    static const std::vector<CommandHelp> kCommands = {
        {"start_download", "", "checks the client against the CDN and downloads what differs"},
        {"cancel_download", "", "pauses the running download; the next start_download resumes it"},
        {"set_download_limit", "'{\"bytesPerSecond\":N}'",
         "limits every download, running ones too, to N bytes a second (0: no limit)"},
        {"apply_update", "", "installs an update staged while the game ran"},
        {"has_staged_update", "", "true when an update waits to be applied"},
        {"verify_client", "", "reads every installed file and downloads only the wrong or missing ones"},
        {"repair_client", "", "deletes the client and downloads it again"},
        {"check_installed_client", "", "true when the installed files match the last verified manifest"},
        {"get_repair_size", "", "the archive size a repair downloads, or null"},
        {"get_versions", "", "the launcher's version, the installed and the offered game version"},
        {"start_game", "'{\"clientName\":\"NAME\"}'", "starts the named game client, one at a time"},
        {"is_game_running", "", "true while a client started from this installation runs"},
        {"is_client_running", "", "true while a configured client process runs"},
        {"get_graphics_engine", "", "the engine the client last used (0 unknown, 1, 2)"},
        {"get_config", "'{\"key\":\"NAME\"}'", "a configuration value for this platform"},
        {"get_folders", "", "the install folder and the log folder"},
        {"get_install_location", "", "the install folder, whether it is the default, its free space"},
        {"check_install_location", "'{\"path\":\"FOLDER\"}'", "whether FOLDER may hold the game, or why not"},
        {"set_install_location", "'{\"path\":\"FOLDER\"}'",
         "installs into FOLDER from now on (before any install)"},
        {"move_install", "'{\"path\":\"FOLDER\"}'", "moves the installed game to FOLDER"},
        {"read_client_files", "", "the installed client's files with sizes and MD5 digests"},
        {"clean_client", "'{\"manifest\":{...}}'", "removes installed files the manifest does not list"},
    };
    return kCommands;
}

std::string help_text() {
    std::vector<std::string> usages;
    std::size_t width = 0;
    for (const auto& command : command_help()) {
        std::string usage(command.name);
        // The arguments widen the column too: get_config with '{"key":"NAME"}' takes 10 + 1 + 16 =
        // 27 characters.
        if (!command.arguments.empty()) usage += " " + std::string(command.arguments);
        width = std::max(width, usage.size());
        usages.push_back(std::move(usage));
    }
    // Options join the measurement before any row is written, which also meets append_row's demand
    // on width.
    for (const auto& option : kOptions) width = std::max(width, option.name.size());

    std::string text =
        "Runs the launcher's commands without a window.\n\nCommands (JSON-ARGS is one JSON object):\n";
    // usages was filled in table order, so index i names the same command in both.
    for (std::size_t i = 0; i < usages.size(); ++i)
        append_row(text, usages[i], width, command_help()[i].what);
    text += "\nOptions:\n";
    for (const auto& option : kOptions) append_row(text, option.name, width, option.what);
    text +=
        "\nExit status: 0 when the last command succeeded, 1 when it failed, 2 for a usage error (an "
        "unknown\n"
        "command among them); interrupted by Ctrl-C, it stops the running download (kept for the next\n"
        "start_download) and ends as interrupted.\n";
    return text;
}

// The result is a view taken from names, so the text behind names must outlive it. On equal
// distances the earlier name wins, since only a smaller distance replaces it.
std::optional<std::string_view> nearest_command(std::string_view typed,
                                                const std::vector<std::string_view>& names) {
    const std::string wanted = lower(typed);
    std::optional<std::string_view> best;
    // Means nothing until best is set; the !best test below takes the first name whatever its
    // distance.
    std::size_t best_distance = 0;
    for (auto name : names) {
        std::size_t distance = edit_distance(wanted, lower(name));
        if (!best || distance < best_distance) {
            best = name;
            best_distance = distance;
        }
    }
    if (!best) return std::nullopt;
    // "start_gam" is 1 away from "start_game", and 10 / 3 allows 3, so it is offered. For "ab" and
    // "xy" 2 / 3 is 0, raised to 1, and their distance of 2 is refused.
    std::size_t allowed = std::max<std::size_t>(1, std::max(wanted.size(), best->size()) / 3);
    return best_distance <= allowed ? best : std::nullopt;
}

}  // namespace launcherctl
