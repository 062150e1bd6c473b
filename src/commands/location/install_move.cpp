// The move of an install folder, its journal and the restart logic.
#include "commands/location/install_move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "downloader/files/folder_handle.h"
#include "downloader/inventory/hash_file.h"
#include "downloader/update/download_run.h"
#include "platform/folder_entries.h"
#include "platform/install_location.h"
#include "platform/record_file.h"
#include "platform/unique_fd.h"

namespace commands::location {
namespace fs = std::filesystem;

namespace {

constexpr const char* kJournalFormat = "quorvin-install-move";
constexpr int kJournalVersion = 1;
constexpr std::size_t kCopyBufferBytes = 1 << 20;

std::string system_text(int code) {
    return std::generic_category().message(code);
}

runtime::Status failed(const std::string& reason) {
    return runtime::fail(std::string(kMoveFailedError) + reason);
}

struct Journal {
    fs::path from;
    fs::path to;
    // The outermost folder the move created for `to` (removed whole on a rollback); "" when `to` existed.
    fs::path created;
};

fs::path journal_path(const fs::path& data_dir) {
    return data_dir / std::string(kMoveJournalFileName);
}

runtime::Status write_journal(const fs::path& data_dir, const Journal& journal) {
    std::string text;
    try {
        nlohmann::ordered_json record = {{"format", kJournalFormat},
                                         {"version", kJournalVersion},
                                         {"from", journal.from.string()},
                                         {"to", journal.to.string()},
                                         {"created", journal.created.string()}};
        text = record.dump() + "\n";
    } catch (const nlohmann::json::exception&) {
        return runtime::fail("a folder name is not valid UTF-8");
    }
    return platform::replace_record_file(journal_path(data_dir), text);
}

bool full_path(const fs::path& path) {
    return path.is_absolute() && path.has_filename() && path.lexically_normal() == path;
}

runtime::Result<std::optional<Journal>> read_journal(const fs::path& data_dir) {
    auto text = platform::read_record_file(journal_path(data_dir), kMoveJournalMaxBytes);
    if (!text) return runtime::fail(text.error());
    if (!*text) return std::optional<Journal>();
    nlohmann::json record;
    try {
        record = nlohmann::json::parse(**text);
    } catch (const nlohmann::json::exception&) {
        return runtime::fail("the move journal is not JSON");
    }
    auto text_member = [&](const char* name) -> std::optional<std::string> {
        auto found = record.find(name);
        if (found == record.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    auto version = record.is_object() ? record.find("version") : record.end();
    if (!record.is_object() || record.size() != 5 || text_member("format") != kJournalFormat ||
        version == record.end() || !version->is_number_integer() || version->get<int>() != kJournalVersion)
        return runtime::fail("the move journal is not one this launcher wrote");
    auto from = text_member("from");
    auto to = text_member("to");
    auto created = text_member("created");
    if (!from || !to || !created) return runtime::fail("the move journal is not one this launcher wrote");
    Journal journal{*from, *to, *created};
    // Both are install folders, which always carry the install folder's name.
    if (!full_path(journal.from) || !full_path(journal.to) || journal.from == journal.to ||
        journal.from.filename() != platform::kInstallFolderName ||
        journal.to.filename() != platform::kInstallFolderName ||
        (!journal.created.empty() &&
         (!full_path(journal.created) || !(journal.to == journal.created ||
                                           journal.to.string().starts_with(journal.created.string() + "/")))))
        return runtime::fail("the move journal names folders it cannot name");
    return std::optional<Journal>(journal);
}

bool exists_no_follow(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The outermost folder of `folder` that does not exist yet; "" when `folder` exists.
fs::path outermost_missing(const fs::path& folder) {
    fs::path missing;
    for (fs::path probe = folder; !exists_no_follow(probe); probe = probe.parent_path()) {
        missing = probe;
        if (probe == probe.parent_path()) break;
    }
    return missing;
}

// Records `folder` as the install folder in force (its game folder is what the record names): the default as
// no record at all.
runtime::Status switch_record(const MovePlan& plan, const fs::path& folder) {
    if (folder == plan.default_install_dir) return platform::clear_install_location(plan.launcher_data_dir);
    return platform::write_install_location(plan.launcher_data_dir, folder.parent_path());
}

// The install folder the record puts in force.
runtime::Result<fs::path> recorded_folder(const fs::path& data_dir, const fs::path& default_install_dir) {
    auto chosen = platform::read_install_location(data_dir);
    if (!chosen) return runtime::fail(chosen.error());
    return *chosen ? platform::install_dir_in(**chosen) : default_install_dir;
}

// Whether the folders from `created` down to `to` hold nothing but the next one (and, in the game folder, the
// lock files the move takes there): a journal naming some other tree never has that tree removed.
bool only_the_chain(const fs::path& created, const fs::path& to) {
    fs::path folder = created;
    for (const auto& part : to.lexically_relative(created)) {
        if (part == ".") break;
        std::error_code error;
        for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
             it.increment(error)) {
            const auto name = it->path().filename();
            if (name != part && name != "update.lock" && name != "game.lock") return false;
        }
        if (error) return false;
        folder /= part;
    }
    return true;
}

// Removes what a rolled-back move left: the folders it created, or else everything inside `to` (which was
// empty when the move began).
runtime::Status remove_partial_copy(const Journal& journal) {
    std::error_code error;
    if (!journal.created.empty()) {
        fs::remove_all(only_the_chain(journal.created, journal.to) ? journal.created : journal.to, error);
        if (error) return runtime::fail(error.message());
        return {};
    }
    if (!exists_no_follow(journal.to)) return {};
    for (auto it = fs::directory_iterator(journal.to, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        std::error_code remove_error;
        fs::remove_all(it->path(), remove_error);
        if (remove_error) return runtime::fail(remove_error.message());
    }
    if (error) return runtime::fail(error.message());
    return {};
}

using platform::UniqueFd;

// The copy of one folder tree, entry by entry from open folder handles: links are copied as links, never
// followed; anything but folders, regular files and links is left out.
class TreeCopy {
  public:
    TreeCopy(const MoveStepHook& step, const MoveProgressSink& progress, std::uint64_t total)
        : step_(step), progress_(progress), total_(total) {}

    // Copies the entries of `from_dir` into `to_dir`; false on the first failure, with `error()` set.
    bool copy_entries(int from_dir, int to_dir, const std::string& shown) {
        auto names = platform::folder_entry_names(from_dir);
        if (!names) return fail_with(shown + ": " + system_text(errno));
        for (const auto& name : *names) {
            const std::string item = shown.empty() ? name : shown + "/" + name;
            struct stat info {};
            if (::fstatat(from_dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                return fail_with(item + ": " + system_text(errno));
            if (S_ISDIR(info.st_mode)) {
                if (::mkdirat(to_dir, name.c_str(), (info.st_mode & 07777) | S_IRWXU) != 0)
                    return fail_with(item + ": " + system_text(errno));
                UniqueFd from_child(
                    ::openat(from_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                UniqueFd to_child(
                    ::openat(to_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (from_child.get() < 0 || to_child.get() < 0)
                    return fail_with(item + ": " + system_text(errno));
                if (!copy_entries(from_child.get(), to_child.get(), item)) return false;
                ::fchmod(to_child.get(), info.st_mode & 07777);
            } else if (S_ISREG(info.st_mode)) {
                if (!copy_file(from_dir, to_dir, name, info, item)) return false;
                if (step_ && !step_(MoveStep::file_copied)) return interrupted();
            } else if (S_ISLNK(info.st_mode)) {
                std::vector<char> target(static_cast<std::size_t>(info.st_size) + 1);
                ssize_t length = ::readlinkat(from_dir, name.c_str(), target.data(), target.size());
                if (length < 0 || static_cast<std::size_t>(length) >= target.size())
                    return fail_with(item + ": " + system_text(length < 0 ? errno : EOVERFLOW));
                target[static_cast<std::size_t>(length)] = '\0';
                if (::symlinkat(target.data(), to_dir, name.c_str()) != 0)
                    return fail_with(item + ": " + system_text(errno));
            }
        }
        return true;
    }

    const std::string& error() const { return error_; }
    bool was_interrupted() const { return interrupted_; }

  private:
    bool copy_file(int from_dir, int to_dir, const std::string& name, const struct stat& info,
                   const std::string& item) {
        UniqueFd in(::openat(from_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (in.get() < 0) return fail_with(item + ": " + system_text(errno));
        // What was opened must be the regular file the walk saw, not something swapped in since.
        struct stat opened {};
        if (::fstat(in.get(), &opened) != 0) return fail_with(item + ": " + system_text(errno));
        if (!S_ISREG(opened.st_mode) || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino)
            return fail_with(item + ": not the regular file that was listed");
        UniqueFd out(::openat(to_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              (info.st_mode & 07777) | S_IRUSR | S_IWUSR));
        if (out.get() < 0) return fail_with(item + ": " + system_text(errno));
        std::uint64_t copied = 0;
        while (true) {
            ssize_t got = ::read(in.get(), buffer_.data(), buffer_.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return fail_with(item + ": " + system_text(errno));
            if (got == 0) break;
            for (ssize_t written = 0; written < got;) {
                ssize_t put =
                    ::write(out.get(), buffer_.data() + written, static_cast<std::size_t>(got - written));
                if (put < 0 && errno == EINTR) continue;
                if (put < 0) return fail_with(item + ": " + system_text(errno));
                written += put;
            }
            copied += static_cast<std::uint64_t>(got);
            done_ += static_cast<std::uint64_t>(got);
            if (progress_) progress_("copy", done_, total_);
        }
        if (copied != static_cast<std::uint64_t>(info.st_size))
            return fail_with(item + ": it changed while it was copied");
        ::fchmod(out.get(), info.st_mode & 07777);
        const std::array<timespec, 2> times{info.st_atim, info.st_mtim};
        ::futimens(out.get(), times.data());
        return true;
    }

    bool fail_with(std::string text) {
        error_ = std::move(text);
        return false;
    }
    bool interrupted() {
        interrupted_ = true;
        return false;
    }

    const MoveStepHook& step_;
    const MoveProgressSink& progress_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    std::vector<char> buffer_ = std::vector<char>(kCopyBufferBytes);
    std::string error_;
    bool interrupted_ = false;
};

// The bytes of every regular file below `folder`, links not followed.
std::uint64_t tree_bytes(const fs::path& folder) {
    std::uint64_t total = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code entry_error;
        if (it->is_regular_file(entry_error) && !it->is_symlink(entry_error))
            total += it->file_size(entry_error);
    }
    return total;
}

// The first listed file that the copy does not hold with its size and MD5; "" when all match.
runtime::Result<std::string> first_mismatch(const fs::path& folder, const downloader::FileMap& files,
                                            const MoveProgressSink& progress) {
    auto handle = downloader::FolderHandle::open(folder);
    if (!handle) return runtime::fail(folder.string() + ": " + downloader::folder_error_text(handle.error()));
    std::uint64_t total = 0;
    for (const auto& [relative, entry] : files) total += entry.size;
    std::uint64_t done = 0;
    for (const auto& [relative, entry] : files) {
        auto digest = downloader::hash_file_at(*handle, relative);
        if (!digest || *digest != entry.hash) return relative;
        done += entry.size;
        if (progress) progress("verify", done, total);
    }
    return std::string();
}

// A paused download waits in the temp folder beside the install (its partial archive and resume record):
// once the game has moved, no run looks there again. On one file system the folder goes along, so the
// download goes on from its bytes in the new place; otherwise it is deleted rather than left behind on the
// old disk. Nothing is moved over a temp folder the new game folder already has. Failures change nothing.
void carry_temp_folder(const MovePlan& plan) {
    const fs::path old_temp = downloader::temp_dir_for(plan.from);
    const fs::path new_temp = downloader::temp_dir_for(plan.to);
    if (old_temp == new_temp || old_temp.parent_path() == plan.from) return;
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(old_temp, error)) || error) return;
    if (!exists_no_follow(new_temp) && ::rename(old_temp.c_str(), new_temp.c_str()) == 0) return;
    fs::remove_all(old_temp, error);
}

runtime::Status rename_move(const MovePlan& plan, const MoveStepHook& step) {
    if (step && !step(MoveStep::renamed)) return runtime::fail(std::string(kMoveInterruptedError));
    auto switched = switch_record(plan, plan.to);
    if (!switched) {
        // The record still names the old folder: the install goes back there (or the next start moves the
        // record on, by the journal).
        if (::rename(plan.to.c_str(), plan.from.c_str()) == 0)
            platform::remove_record_file(journal_path(plan.launcher_data_dir));
        return failed(switched.error());
    }
    if (step && !step(MoveStep::switched)) return runtime::fail(std::string(kMoveInterruptedError));
    auto removed = platform::remove_record_file(journal_path(plan.launcher_data_dir));
    if (!removed) return failed(removed.error());
    carry_temp_folder(plan);
    return {};
}

}  // namespace

runtime::Status move_install_folder(const MovePlan& plan, const MoveStepHook& step,
                                    const MoveProgressSink& progress) {
    // A rollback clears what is in `to`, so nothing may be in it to begin with.
    std::error_code probe;
    if (exists_no_follow(plan.to) &&
        (!fs::is_directory(fs::symlink_status(plan.to, probe)) || !fs::is_empty(plan.to, probe) || probe))
        return failed(plan.to.string() + ": not an empty folder");
    const Journal journal{plan.from, plan.to, outermost_missing(plan.to)};
    auto written = write_journal(plan.launcher_data_dir, journal);
    if (!written) return failed(written.error());
    if (step && !step(MoveStep::journal_written)) return runtime::fail(std::string(kMoveInterruptedError));
    auto roll_back = [&](runtime::Status failure) {
        if (remove_partial_copy(journal)) platform::remove_record_file(journal_path(plan.launcher_data_dir));
        return failure;
    };

    std::error_code error;
    fs::create_directories(plan.to.parent_path(), error);
    if (error) return roll_back(failed(plan.to.parent_path().string() + ": " + error.message()));
    // On one file system the rename is the whole move; it also takes the place of an empty folder.
    if (::rename(plan.from.c_str(), plan.to.c_str()) == 0) return rename_move(plan, step);
    if (errno != EXDEV) return roll_back(failed(system_text(errno)));

    if (plan.verified_files == nullptr || plan.verified_files->empty())
        return roll_back(runtime::fail(std::string(kNotVerifiedForCopyError)));
    fs::create_directories(plan.to, error);
    if (error) return roll_back(failed(plan.to.string() + ": " + error.message()));
    {
        UniqueFd from_dir(::open(plan.from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        UniqueFd to_dir(::open(plan.to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (from_dir.get() < 0 || to_dir.get() < 0) return roll_back(failed(system_text(errno)));
        TreeCopy copy(step, progress, tree_bytes(plan.from));
        if (!copy.copy_entries(from_dir.get(), to_dir.get(), "")) {
            if (copy.was_interrupted()) return runtime::fail(std::string(kMoveInterruptedError));
            return roll_back(failed(copy.error()));
        }
        // The copy must be on disk before the record names it.
        if (::syncfs(to_dir.get()) != 0) return roll_back(failed(system_text(errno)));
    }
    if (step && !step(MoveStep::copied)) return runtime::fail(std::string(kMoveInterruptedError));

    auto mismatch = first_mismatch(plan.to, *plan.verified_files, progress);
    if (!mismatch) return roll_back(failed(mismatch.error()));
    if (!mismatch->empty()) return roll_back(runtime::fail(std::string(kCopyMismatchError) + *mismatch));
    if (step && !step(MoveStep::verified)) return runtime::fail(std::string(kMoveInterruptedError));

    auto switched = switch_record(plan, plan.to);
    if (!switched) return roll_back(failed(switched.error()));
    if (step && !step(MoveStep::switched)) return runtime::fail(std::string(kMoveInterruptedError));

    // From here the new folder is the install; a failure to delete the old copy is finished on the next
    // start.
    fs::remove_all(plan.from, error);
    if (error) return failed(plan.from.string() + ": " + error.message());
    if (step && !step(MoveStep::old_removed)) return runtime::fail(std::string(kMoveInterruptedError));
    auto removed = platform::remove_record_file(journal_path(plan.launcher_data_dir));
    if (!removed) return failed(removed.error());
    carry_temp_folder(plan);
    return {};
}

runtime::Status finish_interrupted_move(const fs::path& launcher_data_dir,
                                        const fs::path& default_install_dir) {
    auto journal = read_journal(launcher_data_dir);
    if (!journal) return runtime::fail(std::string(kFinishMoveError) + journal.error());
    if (!*journal) return {};
    const Journal& move = **journal;
    auto current = recorded_folder(launcher_data_dir, default_install_dir);
    if (!current) return runtime::fail(std::string(kFinishMoveError) + current.error());

    std::error_code error;
    const bool from_there = exists_no_follow(move.from);
    const bool to_there = exists_no_follow(move.to);
    const MovePlan plan{move.from, move.to, launcher_data_dir, default_install_dir, nullptr};
    if (*current == move.to && to_there) {
        // The record was switched: the new folder is the install, the old copy only has to go.
        fs::remove_all(move.from, error);
        if (error)
            return runtime::fail(std::string(kFinishMoveError) + move.from.string() + ": " + error.message());
    } else if (*current == move.to && from_there) {
        // The new folder vanished after the switch, while the old copy was still whole: it stays the install.
        auto switched = switch_record(plan, move.from);
        if (!switched) return runtime::fail(std::string(kFinishMoveError) + switched.error());
    } else if (*current == move.from && !from_there && to_there) {
        // Renamed on one file system, but the record was not switched yet.
        auto switched = switch_record(plan, move.to);
        if (!switched) return runtime::fail(std::string(kFinishMoveError) + switched.error());
    } else if (*current == move.from) {
        auto removed = remove_partial_copy(move);
        if (!removed) return runtime::fail(std::string(kFinishMoveError) + removed.error());
    }
    // A record naming neither folder was changed by someone else; the journal has nothing left to say.
    auto removed = platform::remove_record_file(journal_path(launcher_data_dir));
    if (!removed) return runtime::fail(std::string(kFinishMoveError) + removed.error());
    return {};
}

}  // namespace commands::location
