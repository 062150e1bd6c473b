// Reading the process table from /proc: the program's real name from the exe link or the command line.
#include "commands/game/process_list.h"

#include <cstdio>
#include <memory>
#include <system_error>

namespace commands::game {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

// The content of a /proc file; empty when the process has gone meanwhile (a read error, not an exception).
std::string read_small_file(const fs::path& path) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return {};
    std::string content;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get())) content.append(buffer, n);
    if (std::ferror(file.get())) return {};
    return content;
}

bool is_process_id(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::string base_name(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

ProcessInfo read_process(const fs::path& folder) {
    ProcessInfo info;
    std::string comm = read_small_file(folder / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    info.short_name = comm;

    std::error_code error;
    fs::path exe = fs::read_symlink(folder / "exe", error);
    if (!error && !exe.empty()) {
        std::string target = exe.string();
        // A program replaced on disk while it runs (an updated client) still counts under its name.
        if (target.ends_with(kDeletedSuffix)) target.resize(target.size() - kDeletedSuffix.size());
        info.executable = target;
        info.name = base_name(target);
        return info;
    }
    // Another user's process: its exe link is closed to us, but its command line is readable.
    std::string cmdline = read_small_file(folder / "cmdline");
    std::string first = cmdline.substr(0, cmdline.find('\0'));
    if (!first.empty()) {
        info.name = base_name(first);
        if (first.front() == '/') info.executable = first;
        return info;
    }
    // Kernel threads have neither; the short name is all there is.
    info.name = comm;
    return info;
}

}  // namespace

std::vector<ProcessInfo> ProcProcessList::snapshot() const {
    std::vector<ProcessInfo> processes;
    std::error_code error;
    for (fs::directory_iterator entry(root_, error), end; !error && entry != end; entry.increment(error)) {
        if (!is_process_id(entry->path().filename().string())) continue;
        ProcessInfo info = read_process(entry->path());
        if (info.name.empty() && info.short_name.empty()) continue;  // gone while we looked
        processes.push_back(std::move(info));
    }
    return processes;
}

}  // namespace commands::game
