// Mapping manifest paths to archive entries and merging their spans into few requests.
#include "downloader/update/partial_plan.h"

#include <algorithm>
#include <unordered_map>

#include "downloader/archive/safe_path.h"

namespace downloader {
namespace {

// The type masks are octal, as in a Unix st_mode, and apply to the mode after it is shifted down
// from the attributes.
constexpr std::uint8_t host_unix = 3;
constexpr std::uint32_t file_type_mask = 0170000;
constexpr std::uint32_t symlink_type = 0120000;

}  // namespace

std::string entry_install_path(std::string_view stored_name) {
    // The empty test also guards back() below, which is undefined on an empty view.
    if (stored_name.empty() || !is_safe_name(stored_name)) return {};
    if (stored_name.back() == '/' || stored_name.back() == '\\') return {};
    return lexical_path(name_parts(stored_name));
}

// The Unix mode sits in the upper 16 bits: 0120777 masked gives 0120000, a link, while 0100644
// gives 0100000, a regular file.
bool is_link_entry(const ZipDirectoryEntry& entry) {
    // MS-DOS modes never carry the link type; other hosts have no mode at all.
    return entry.host == host_unix && entry.external_attributes != 0 &&
           ((entry.external_attributes >> 16) & file_type_mask) == symlink_type;
}

runtime::Result<PartialPlan> plan_partial_update(
    const std::vector<ZipDirectoryEntry>& entries, const std::vector<ZipEntrySpan>& spans,
    const FileMap& manifest_files, const std::set<std::string>& needed,
    const std::function<bool(const ZipDirectoryEntry&)>& link_is_current, std::uint64_t archive_size) {
    // Entries and spans are paired by index from here on.
    if (spans.size() != entries.size()) return runtime::fail("entry spans do not match the entries");
    // The last entry of a path is the one whose content stays after full extraction.
    std::unordered_map<std::string, std::size_t> writer;
    // Flags by directory index keep an entry from being listed twice and give back directory order
    // when read in sequence.
    std::vector<bool> chosen(entries.size(), false);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string path = entry_install_path(entries[i].name);
        if (path.empty()) continue;
        // With entries 2 and 7 on one path, 7 stays.
        writer[path] = i;
        if (is_link_entry(entries[i]) && !link_is_current(entries[i])) chosen[i] = true;
    }
    // Files outside `needed` are checked too, so a mismatch in an unchanged file also rejects the
    // plan.
    for (const auto& [path, expected] : manifest_files) {
        auto found = writer.find(path);
        if (found == writer.end()) return runtime::fail("the archive has no entry for " + path);
        const auto& entry = entries[found->second];
        if (is_link_entry(entry)) return runtime::fail("the archive holds " + path + " as a link");
        if (entry.size != expected.size) {
            return runtime::fail("the archive records " + std::to_string(entry.size) + " bytes for " + path +
                                 ", the manifest " + std::to_string(expected.size));
        }
        if (needed.contains(path)) chosen[found->second] = true;
    }

    PartialPlan plan;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (chosen[i]) plan.entries.push_back(i);
    }
    // Sorting a copy leaves `plan.entries` in directory order.
    std::vector<std::size_t> by_offset = plan.entries;
    std::ranges::sort(by_offset, {}, [&](std::size_t i) { return spans[i].offset; });
    for (std::size_t i : by_offset) {
        const auto& span = spans[i];
        if (!plan.ranges.empty()) {
            auto& last = plan.ranges.back();
            const std::uint64_t end = last.offset + last.length;
            // Testing the order first keeps the unsigned subtraction from wrapping. After a range
            // ending at 1000, a span at 66536 still joins it; one at 66537 starts another.
            if (span.offset >= end && span.offset - end <= kRangeMergeGap) {
                // The gap becomes part of the range: 500 bytes from 1000 joined by 300 from 2000
                // make 1300.
                last.length = span.offset + span.length - last.offset;
                last.entries.push_back(i);
                continue;
            }
        }
        plan.ranges.push_back(FetchRange{span.offset, span.length, {i}});
    }
    for (const auto& range : plan.ranges) plan.fetch_bytes += range.length;
    // Merged gaps count towards this limit. Exactly half passes, and so does an empty plan.
    if (plan.fetch_bytes > archive_size / 2) {
        return runtime::fail("an update of " + std::to_string(plan.fetch_bytes) +
                             " bytes is more than half of the " + std::to_string(archive_size) +
                             "-byte archive");
    }
    return plan;
}

}  // namespace downloader
