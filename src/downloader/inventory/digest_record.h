// The digests one verified run leaves for the next, so that a launch reads only the files that changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "downloader/inventory/known_digests.h"
#include "runtime/result.h"

namespace downloader {

inline constexpr std::string_view kDigestRecordName = "install_digests.bin";
inline constexpr std::string_view kSaveDigestRecordError = "Failed to save the install digests: ";
// A larger record is never read, whatever the manifest lists: a million files take 56 MiB, 88 MiB with
// their SHA-256.
inline constexpr std::uint64_t kDigestRecordMaxBytes = 96ull << 20;
// Entries a record may hold beyond twice the manifest's file count (files the install holds that it does
// not list).
inline constexpr std::size_t kDigestRecordSpareEntries = 1024;

// How many entries a record may hold for an install of a manifest listing `listed_files`; a record with more
// is not read.
std::size_t digest_record_entry_cap(std::size_t listed_files);

// Files whose status changed this recently when the record is saved are left out of it: a change within the
// same tick of the file system's clock would not show in their times.
inline constexpr std::int64_t kDigestRecordSettleNs = 2'000'000'000;

// The files recorded in `file`, with their SHA-256 when the record keeps it. Nothing when there is no usable
// record: missing, not a regular file (links are not followed, a FIFO does not block), more than
// `max_entries` entries or kDigestRecordMaxBytes, or not exactly a header and whole entries.
std::vector<RememberedFile> read_digest_record(const std::filesystem::path& file, std::size_t max_entries);

// What read_digest_record gives, taken on by `known` as KnownDigests::remember takes it, without a copy of
// every entry as text in between.
void remember_digest_record(const std::filesystem::path& file, std::size_t max_entries, KnownDigests& known);

// Now less kDigestRecordSettleNs, on the file system's clock.
std::int64_t settled_time_ns();

// Writes what `known` confirmed in this run whose status changed before `changed_before_ns` (by default, all
// but the files that changed within kDigestRecordSettleNs of now) to `file` through a sibling temporary file
// renamed over it. Fails with "Failed to save the install digests: " and the system's reason.
runtime::Status write_digest_record(const std::filesystem::path& file, const KnownDigests& known,
                                    std::int64_t changed_before_ns = settled_time_ns());

}  // namespace downloader
