// A first install that unpacks the client archive while it downloads: each entry is written as soon as the
// download has passed it, into a folder of its own that becomes the install folder once everything checks.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "downloader/inventory/known_digests.h"
#include "downloader/manifest/manifest.h"
#include "downloader/net/http_client.h"
#include "downloader/update/download_run.h"
#include "runtime/event_sink.h"

namespace downloader {

// Appended to the archive name for the folder, in the temporary folder, that the archive is unpacked into.
inline constexpr std::string_view kUnpackingSuffix = ".unpacking";

struct StreamedInstall {
    enum class Outcome {
        // This way could not be used (`text` says why); nothing was written, the caller takes the usual way.
        not_used,
        // The install folder holds the verified client.
        installed,
        // The cancel flag was raised (transfer_cancel.h); the partial archive and its record stay.
        paused,
        // The attempt failed with `text`; the install folder is as it was.
        failed,
    };
    Outcome outcome;
    std::string text;
    // A failure of the download itself (not of the unpacking or the checks): the bytes received stay with
    // their resume record, and the next attempt may unpack while it downloads again.
    bool download_failed = false;
};

// True when an install can be unpacked while its archive downloads: nothing is installed yet (the install
// folder is missing or an empty real folder), and the temporary folder lies on the file system that will
// hold the install folder, so that the unpacked folder can be renamed into its place.
bool can_stream_install(const std::filesystem::path& install_dir, const std::filesystem::path& temp_dir);

// One attempt, numbered `attempt` from 0 for its texts. Fetches the archive's directory by range (not_used
// when that fails), then downloads the archive with download_archive into `temp_dir` while a second thread
// unpacks it with extract_arriving_zip into `temp_dir`/(name + kUnpackingSuffix), emitting the download's
// "download-progress", then "download-step" unpacking and verifying. A failing download ends the unpacking;
// a failing unpacking lets the download go on, so that the next attempt finds the archive whole. A failing
// download keeps what arrived with its resume record: a later attempt goes on from there by range, unpacking
// the bytes already on disk first. The unpacked
// folder is renamed into the install folder's place only when the archive's size and digest match the
// manifest, the directory it was unpacked by is byte for byte the one the checked archive holds, and
// check_install passes; every other end removes it. Texts of a failed attempt are run_download's: "Attempt N:
// " + download_archive's text, kExtractionFailedPrefix + the extraction's, check_install's, or "Failed to
// move the unpacked client into place: " + description. What the check read or confirmed is merged into
// `known`.
// The download mends a damaged archive (download_archive with `notes`); once it did, the bytes unpacked along
// the way are not trusted: the attempt ends not_used, for the usual way to unpack the checked archive.
StreamedInstall run_streamed_install(int attempt, runtime::EventSink& events, HttpClient& client,
                                     std::string_view cdn_base, const std::filesystem::path& install_dir,
                                     const Manifest& manifest, const std::filesystem::path& temp_dir,
                                     KnownDigests* known, ArchiveDownloadNotes& notes);

}  // namespace downloader
