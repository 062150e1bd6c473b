// A whole archive whose digest came out wrong, mended in place: the entries whose bytes fail their own checks
// are fetched again by range instead of the whole archive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "downloader/files/temp_folder.h"
#include "downloader/manifest/manifest.h"
#include "downloader/net/http_client.h"
#include "downloader/net/http_range.h"

namespace downloader {

// How a run ends when the server sends the same wrong bytes again: the fault is the server's, and the next
// attempts would only fetch them once more. The archive's name, what came back, and the digest's text follow,
// then kServerFaultAdvice.
inline constexpr std::string_view kServerSendsDamagedPrefix = "The server keeps sending damaged data: ";
inline constexpr std::string_view kServerFaultAdvice =
    ". The copy on the server is damaged; this computer and its connection are not at fault. Try again "
    "later.";

struct ArchiveMend {
    enum class Outcome {
        // The file now has the archive's size and digests.
        mended,
        // Nothing that ranges can mend was found, or the server's ranges cannot be used here; `text` says
        // why.
        // The file is as it was: only the whole archive can help.
        not_located,
        // Every damaged piece came back from the server with the very bytes held; `text` names the entries.
        same_bytes,
        // A transfer or the disk failed on the way (`text`); what was mended so far stays, so that the next
        // attempt finds less to fetch.
        failed,
    };
    Outcome outcome = Outcome::not_located;
    std::string text;
    // Bytes fetched: the directory, and the ranges of the damaged entries.
    std::uint64_t fetched = 0;
    // Entries whose bytes were damaged.
    std::size_t damaged_entries = 0;
};

// The most bytes the search may unpack: what the manifest's files hold, and as much again for entries it does
// not list (what extraction allows).
std::uint64_t mend_scan_budget(const FileMap& files);

// Mends the archive `archive.name` in `folder`, which holds all of its `archive.size` bytes but not its
// digest. Fetches the archive's directory from `url` by range (guarded by `validator`, the one the bytes held
// were sent with, when the server named one; the digests checked at the end guard the rest), then reads each
// entry held against it: its local header must agree with the directory and its data must unpack to the
// recorded length and CRC-32, within `scan_budget` unpacked bytes in all. The spans of the entries that fail
// (and the directory itself, where it differs) are fetched again and written over the bytes held; the file
// then counts as mended only when its MD5 (and, `sha256_required`, its SHA-256) are the manifest's.
ArchiveMend mend_archive(HttpClient& client, std::string_view url, const ArchiveEntry& archive,
                         const TempFolder& folder, const ResourceValidator& validator, bool sha256_required,
                         std::uint64_t scan_budget);

}  // namespace downloader
