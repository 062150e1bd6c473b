// Reading, writing and deleting the HD map marker.
#include "downloader/hdmap/hdmap_marker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>

#include "downloader/files/replacement_file.h"

namespace downloader {
namespace {

// Keeps a revision label in a small JSON file inside the HD map folder. Reading gives an empty
// optional whether the marker is missing, unreadable, too large or malformed, so callers cannot
// tell these apart. Writing goes through a replacement file that is committed last, and reports
// which step failed. The overloads taking a path open the folder and pass it to those taking a
// handle.
std::optional<std::string> read_bounded(int fd) {
    std::string text;
    char buffer[4096];
    while (true) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) return text;
        // Checked before appending, so the text never exceeds the limit; a file of exactly that
        // size is accepted.
        if (text.size() + static_cast<std::size_t>(got) > hdmap_marker_max_size) return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> rev_of(const std::string& text) {
    // With exceptions off, bad JSON yields a discarded value, which is not an object, so the next
    // test covers both cases.
    auto marker = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!marker.is_object()) return std::nullopt;
    auto rev = marker.find("rev");
    if (rev == marker.end() || !rev->is_string()) return std::nullopt;
    return rev->get<std::string>();
}

}  // namespace

std::optional<std::string> read_hdmap_marker(const FolderHandle& hdmap_folder) {
    auto opened = open_regular_file(hdmap_folder, hdmap_marker_name);
    if (!opened) return std::nullopt;
    auto text = read_bounded(opened->get());
    if (!text) return std::nullopt;
    return rev_of(*text);
}

std::optional<std::string> read_hdmap_marker(const std::filesystem::path& hdmap_folder) {
    auto folder = FolderHandle::open(hdmap_folder);
    if (!folder) return std::nullopt;
    return read_hdmap_marker(*folder);
}

runtime::Status write_hdmap_marker(const FolderHandle& hdmap_folder, std::string_view rev) {
    nlohmann::json marker = nlohmann::json::object();
    marker["rev"] = std::string(rev);
    // Compact output such as {"rev":"r12"}. Invalid UTF-8 in the label is replaced instead of
    // making dump() throw, so such a label reads back changed.
    std::string text = marker.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    std::string prefix(hdmap_marker_write_error_prefix);
    auto file = ReplacementFile::create(hdmap_folder, std::string(hdmap_marker_name));
    if (!file) return runtime::fail(prefix + file.error());
    if (auto written = file->write(text); !written) return runtime::fail(prefix + written.error());
    if (auto committed = file->commit(); !committed) return runtime::fail(prefix + committed.error());
    return {};
}

runtime::Status write_hdmap_marker(const std::filesystem::path& hdmap_folder, std::string_view rev) {
    auto folder = FolderHandle::open(hdmap_folder);
    if (!folder) {
        return runtime::fail(std::string(hdmap_marker_write_error_prefix) +
                             folder_error_text(folder.error()));
    }
    return write_hdmap_marker(*folder, rev);
}

// The result is ignored, so a marker that is already gone is no error. The name is copied into a
// string because a string_view does not promise the terminating NUL that unlinkat needs.
void remove_hdmap_marker(const FolderHandle& hdmap_folder) {
    ::unlinkat(hdmap_folder.fd(), std::string(hdmap_marker_name).c_str(), 0);
}

}  // namespace downloader
