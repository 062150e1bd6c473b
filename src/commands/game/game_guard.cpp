// The game lock: an open-file-description lock (fcntl F_OFD_SETLK) that the started client inherits, so it
// holds across launcher processes and restarts and ends with the client; and the client's id and start
// time for a client that closes descriptors it did not open.
#include "commands/game/game_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <vector>

#include "platform/folders.h"
#include "platform/unique_fd.h"

namespace commands::game {
namespace fs = std::filesystem;

namespace {

// Fields of "stat" after the command name: the state is the first, the start time the twentieth.
constexpr std::size_t kStateField = 0;
constexpr std::size_t kStartTimeField = 19;
// "stat" is one line of about 52 numbers; a cap well above it.
constexpr std::size_t kStatCap = 4096;

using platform::UniqueFd;

std::string system_text(int code) {
    return std::generic_category().message(code);
}

// Up to `cap` bytes from the start of `fd`; nothing on a read error.
std::optional<std::string> read_capped(int fd, std::size_t cap) {
    std::string data(cap, '\0');
    std::size_t filled = 0;
    while (filled < cap) {
        ssize_t n = ::pread(fd, data.data() + filled, cap - filled, static_cast<off_t>(filled));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    data.resize(filled);
    return data;
}

std::optional<std::string> read_proc_file(const fs::path& path, std::size_t cap) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return std::nullopt;
    return read_capped(fd.get(), cap);
}

template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
    Number value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split_blanks(std::string_view text) {
    std::vector<std::string_view> fields;
    while (true) {
        auto start = text.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        text.remove_prefix(start);
        auto end = text.find_first_of(" \n");
        fields.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end);
    }
    return fields;
}

// The folder, opened so that the lock file is reached beneath it.
runtime::Result<int> open_folder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return runtime::fail(std::string(kGameLockError) + system_text(errno));
    return fd;
}

struct flock whole_file(short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;  // to the end, however long the file grows
    return range;
}

// Whether another open file of the lock file holds the lock, without taking it.
bool lock_is_held(int fd) {
    struct flock range = whole_file(F_WRLCK);
    while (::fcntl(fd, F_OFD_GETLK, &range) != 0) {
        if (errno != EINTR) return false;
    }
    return range.l_type != F_UNLCK;
}

// Only a regular file is the lock file: a FIFO or a device planted at its name is neither locked nor read.
bool is_regular_file(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

bool record_runs(int fd, const fs::path& proc) {
    auto record = read_capped(fd, kGameRecordCap + 1);
    return record && record->size() <= kGameRecordCap && recorded_process_runs(*record, proc);
}

}  // namespace

GameClaim::~GameClaim() {
    // The started client keeps its own copy, and with it the lock.
    if (fd_ >= 0) ::close(fd_);
}

void GameClaim::record_started(pid_t pid, const fs::path& proc) {
    if (fd_ < 0 || ::ftruncate(fd_, 0) != 0) return;
    auto start_time = process_start_time(pid, proc);
    if (!start_time) return;
    std::string record = game_record(pid, *start_time);
    ssize_t written = ::pwrite(fd_, record.data(), record.size(), 0);
    (void)written;  // a record cut short reads as none: the lock alone guards then
}

runtime::Result<std::optional<GameClaim>> claim_game_start(const fs::path& folder, const fs::path& proc) {
    auto folder_fd = open_folder(folder);
    if (!folder_fd) return runtime::fail(folder_fd.error());
    UniqueFd dir(*folder_fd);
    const std::string name(kGameLockFileName);
    UniqueFd fd(::openat(dir.get(), name.c_str(),
                         O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0644));
    if (fd.get() < 0) return runtime::fail(std::string(kGameLockError) + system_text(errno));
    if (!is_regular_file(fd.get())) return runtime::fail(std::string(kGameLockError) + "not a regular file");
    struct flock range = whole_file(F_WRLCK);
    while (::fcntl(fd.get(), F_OFD_SETLK, &range) != 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EACCES) return std::optional<GameClaim>();
        return runtime::fail(std::string(kGameLockError) + system_text(errno));
    }
    if (record_runs(fd.get(), proc)) return std::optional<GameClaim>();
    return std::optional<GameClaim>(GameClaim(fd.release()));
}

bool game_is_running(const fs::path& folder, const fs::path& proc) {
    auto folder_fd = open_folder(folder);
    if (!folder_fd) return false;
    UniqueFd dir(*folder_fd);
    const std::string name(kGameLockFileName);
    UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0 || !is_regular_file(fd.get())) return false;
    return lock_is_held(fd.get()) || record_runs(fd.get(), proc);
}

std::optional<fs::path> game_lock_folder() {
    auto install_dir = platform::client_install_dir();
    if (!install_dir) return std::nullopt;
    fs::path folder = install_dir->has_filename() ? *install_dir : install_dir->parent_path();
    return folder.parent_path();
}

bool is_game_running() {
    auto folder = game_lock_folder();
    return folder && game_is_running(*folder);
}

std::optional<std::uint64_t> process_start_time(pid_t pid, const fs::path& proc) {
    if (pid <= 0) return std::nullopt;
    auto stat = read_proc_file(proc / std::to_string(pid) / "stat", kStatCap);
    if (!stat) return std::nullopt;
    // The command name may hold blanks and parentheses; it ends at the last ")".
    auto name_end = stat->rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    auto fields = split_blanks(std::string_view(*stat).substr(name_end + 1));
    if (fields.size() <= kStartTimeField) return std::nullopt;
    // A zombie or a dead task has ended; only its exit status waits to be collected.
    if (fields[kStateField] == "Z" || fields[kStateField] == "X" || fields[kStateField] == "x")
        return std::nullopt;
    return parse_number<std::uint64_t>(fields[kStartTimeField]);
}

std::string game_record(pid_t pid, std::uint64_t start_time) {
    return std::to_string(pid) + " " + std::to_string(start_time) + "\n";
}

bool recorded_process_runs(std::string_view record, const fs::path& proc) {
    auto fields = split_blanks(record);
    if (fields.size() != 2) return false;
    auto pid = parse_number<pid_t>(fields[0]);
    auto start_time = parse_number<std::uint64_t>(fields[1]);
    if (!pid || !start_time || *pid <= 0) return false;
    // The same id with another start time is another process that was given the ended client's id.
    auto now = process_start_time(*pid, proc);
    return now && *now == *start_time;
}

}  // namespace commands::game
