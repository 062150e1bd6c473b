// The download run: brings the install folder into agreement with a fetched manifest, or stages the archive.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "downloader/inventory/known_digests.h"
#include "downloader/manifest/manifest.h"
#include "downloader/net/http_client.h"
#include "downloader/update/retry_backoff.h"
#include "downloader/update/staged_update.h"
#include "runtime/event_sink.h"
#include "runtime/result.h"

namespace downloader {

class ArrivingArchive;
class FileDigestQueue;

inline constexpr std::string_view kHttpRequestFailedPrefix = "HTTP request failed: ";
inline constexpr std::string_view kHttpStatusPrefix = "HTTP ";
inline constexpr std::string_view kCreateTempFileError = "Failed to create temp file: ";
inline constexpr std::string_view kStreamError = "Stream error: ";
inline constexpr std::string_view kWriteError = "Write error: ";
inline constexpr std::string_view kFlushError = "Flush error: ";
inline constexpr std::string_view kHashArchiveError = "Failed to hash archive: ";
inline constexpr std::string_view kArchiveSha256MismatchPrefix = "Archive SHA-256 mismatch: expected ";
inline constexpr std::string_view kArchiveTooLongPrefix = "Archive longer than the ";
inline constexpr std::string_view kExtractionFailedPrefix = "Extraction failed: ";
inline constexpr std::string_view kCreateTempDirError = "Failed to create temp directory: ";
// How a run stopped by a raised cancel flag (transfer_cancel.h) ends; the page offers to resume.
inline constexpr std::string_view kDownloadPausedError = "Download paused";
inline constexpr const char* kTempDirName = "temp";
inline constexpr int kDownloadAttempts = 4;
// Set to "1" in the environment, the run always downloads the whole archive (for benchmarks).
inline constexpr const char* kWholeArchiveVariable = "QUORVIN_WHOLE_ARCHIVE";

// Every manifest file was present with the right digest; nothing was downloaded.
struct UpToDate {};
// The archive was downloaded, unpacked into the install folder and verified.
struct Updated {};
// The archive was downloaded and verified while the game client ran; the install folder is untouched.
struct Staged {
    StagedUpdate update;
};
// Every attempt failed; holds the last attempt's text.
struct Failed {
    std::vector<std::string> errors;
};
using DownloadOutcome = std::variant<UpToDate, Updated, Staged, Failed>;

// "temp" beside the install folder (inside it when the install folder has no parent).
std::filesystem::path temp_dir_for(const std::filesystem::path& install_dir);

// "HTTP ..." for a status outside 200-299; the other texts of one attempt start with the prefixes above,
// "Archive size mismatch: expected N bytes, got M bytes", "Archive hash mismatch: expected H, got G" or (with
// `sha256_required`, the archive's SHA-256 taken in the same pass) "Archive SHA-256 mismatch: expected H, got
// G".
// One attempt: GETs `cdn_base` + "/" + name + "?hash=" + digest into `temp_dir`/name, emitting throttled
// "download-progress" (phase "client"), and answers the path of the checked archive. When no byte arrives
// for the client's idle notice, "download-stalled" says so once, and again (stalled false) at the next byte.
// A partial file that an earlier attempt or start left there with its resume record (same archive name, size
// and digest) is continued by a range request guarded by the server's validator; when the server sends the
// whole archive instead, it is written afresh. A continued file whose size or digest comes out wrong is
// dropped and downloaded once more from the start. On a failed transfer the partial file and its record stay
// for the next attempt; a size or digest that does not match removes both. With `arriving`, the file is shown
// there as it grows (begin, advance); the caller ends `arriving` once this returns. With `shared_digest`, the
// archive's digest is taken as that queue's stream, beside the files an unpacking hands it, instead of on a
// thread of its own. With a `mend_budget`, a whole archive whose digest is wrong is first mended
// (archive_mend.h): only its damaged entries are fetched again, and the checked archive is answered with
// `notes->mended` set. When they come back with the very bytes held, the call fails with
// kServerSendsDamagedPrefix's text and sets `notes->server_fault`. A whole archive that cannot be mended and
// arrives with the same wrong digest as the previous call with these `notes` fails the same way.
struct ArchiveDownloadOptions {
    ArrivingArchive* arriving = nullptr;
    FileDigestQueue* shared_digest = nullptr;
    bool sha256_required = false;
    // The most bytes the search for damaged entries may unpack (mend_scan_budget); 0: no mending.
    std::uint64_t mend_budget = 0;
};
struct ArchiveDownloadNotes {
    bool mended = false;
    bool server_fault = false;
    // The digests a whole archive came with when they were wrong, kept for the next call.
    std::string wrong_digest;
};
runtime::Result<std::filesystem::path> download_archive(HttpClient& client, std::string_view cdn_base,
                                                        const ArchiveEntry& archive,
                                                        const std::filesystem::path& temp_dir,
                                                        runtime::EventSink& events,
                                                        const ArchiveDownloadOptions& options = {},
                                                        ArchiveDownloadNotes* notes = nullptr);

// Never fails as such: every failure becomes `Failed` (and a "download-complete" with success false). Up to
// date: HD map phase, "download-progress" with total 0, "download-complete". Otherwise, when a client is
// installed and its archive is larger than two initial tail fetches, first an update that fetches only the
// changed entries by range ("files_downloaded" then counts the files it wrote); when that cannot be used or
// fails, up to four attempts of download, "download-step" unpacking, unpack, "download-step" verifying and
// check. When nothing is installed yet (can_stream_install) and the archive is as large, an attempt unpacks
// while it downloads (run_streamed_install), with the same events and texts; after a failed download the next
// attempt does so again, after any other failure the usual way goes on with the archive it leaves. Before
// each attempt after the first, "download-retry" tells the page how long the run waits (retry_delay, jittered
// by `clock`) and why, and `clock` sleeps that long (the real clock when null). Bytes received stay on disk
// with their resume record across failed attempts, and each next attempt goes on from them by range; when the
// last attempt fails they stay for the next run too, unless they were proven wrong (size, digest, unpacking),
// in which case the temporary folder goes. When `client_running` the checked archive is handed back as
// `Staged` instead, without unpacking, HD map phase or "download-complete". A cancel raised for this thread
// (transfer_cancel.h), also during a wait, ends the run at once as `Failed` with "Download paused", retrying
// nothing and keeping the temporary folder with the partial archive. `known` is what the inventory that gave
// `local_files` read (read_local_files with a record): the check after an update by range then reads only the
// files it wrote or that changed since; the whole-archive path always reads every file it did not write.
DownloadOutcome run_download(runtime::EventSink& events, HttpClient& client, std::string_view cdn_base,
                             const std::filesystem::path& install_dir, const Manifest& manifest,
                             const FileMap& local_files, const std::optional<std::string>& hdmap_base,
                             bool client_running, KnownDigests* known = nullptr, RetryClock* clock = nullptr);

}  // namespace downloader
