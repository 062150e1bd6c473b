// The up-to-date rule and the post-extraction check, shared by the download run and the staged apply.
#include "downloader/update/install_check.h"

#include <algorithm>
#include <string>
#include <vector>

namespace downloader {
namespace {

// Compares two maps from path to digests, starting from the manifest's side, so local files it
// does not list are not looked at. One function answers yes or no and stops at the first
// difference; the other goes through the whole manifest, collects a text for each failing file and
// joins the first few into one error. Digests are compared as text, so a difference in letter case
// counts as a mismatch.
constexpr std::size_t kListedFailures = 5;

}  // namespace

bool is_up_to_date(const FileMap& manifest_files, const FileMap& local_files, bool sha256_required) {
    return std::ranges::all_of(manifest_files, [&](const auto& item) {
        auto local = local_files.find(item.first);
        return local != local_files.end() && local->second.hash == item.second.hash &&
               (!sha256_required || local->second.sha256 == item.second.sha256);
    });
}

runtime::Status check_install(const FileMap& manifest_files, const FileMap& local_files,
                              bool sha256_required) {
    // Path order, so the five texts shown are the same from one run to the next.
    std::vector<const FileMap::value_type*> entries;
    // Pointers spare a copy of the paths and digests; they stay valid because the map is not
    // changed here.
    entries.reserve(manifest_files.size());
    for (const auto& item : manifest_files) entries.push_back(&item);
    std::ranges::sort(entries, {}, [](const auto* item) { return std::string_view(item->first); });

    std::vector<std::string> failures;
    for (const auto* item : entries) {
        auto local = local_files.find(item->first);
        // A file gets one text at most: its SHA-256 is looked at only when the MD5 agrees.
        if (local == local_files.end()) {
            failures.push_back(item->first + ": missing after extraction");
        } else if (local->second.hash != item->second.hash) {
            failures.push_back(item->first + ": expected " + item->second.hash + ", got " +
                               local->second.hash);
        } else if (sha256_required && local->second.sha256 != item->second.sha256) {
            failures.push_back(item->first + ": expected SHA-256 " + item->second.sha256 + ", got " +
                               local->second.sha256);
        }
    }
    if (failures.empty()) return {};

    std::string listed;
    // With 7 failures the error says 7 files but lists five, joined by four separators.
    for (std::size_t i = 0; i < failures.size() && i < kListedFailures; ++i) {
        if (i > 0) listed += "; ";
        listed += failures[i];
    }
    return runtime::fail(std::string(kVerificationFailedPrefix) + " (" + std::to_string(failures.size()) +
                         " files): " + listed);
}

}  // namespace downloader
