// The local inventory: every regular file below a folder with its size and MD5, keyed like the manifest.
#pragma once

#include <filesystem>

#include "downloader/inventory/known_digests.h"
#include "downloader/manifest/manifest.h"

namespace downloader {

// Walks `root` (no links followed, HD map paths left out), then digests the files on a small pool of worker
// threads. Never fails: a missing root gives an empty map, an unreadable folder or file is simply absent, a
// file whose length cannot be read has size 0. When two files give the same key, the later one in walk
// order wins. A file that `known` records, left as it was when its digest was taken, gets the recorded digest
// without being read again; every other file is read and digested, and (with `known`) recorded there, so a
// later inventory in the same run reads only what changed in between. `with_sha256`: every entry also gets
// its SHA-256, taken in the same read; a recorded file counts as known only when its SHA-256 was recorded
// too.
FileMap read_local_files(const std::filesystem::path& root, KnownDigests* known = nullptr,
                         bool with_sha256 = false);

}  // namespace downloader
