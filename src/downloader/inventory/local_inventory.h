// The local inventory: every regular file below a folder with its size and MD5, keyed like the manifest.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>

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

// Told how many of the `total` files found have been taken so far: once with 0 when the walk is over, then
// after each file, from the reading threads (one call at a time is not promised). Answering false stops the
// reading: the files not yet taken are left out of the inventory.
using InventoryProgress = std::function<bool(std::size_t taken, std::size_t total)>;

// The same, telling `progress` how far it is.
FileMap read_local_files(const std::filesystem::path& root, KnownDigests* known, bool with_sha256,
                         const InventoryProgress& progress);

}  // namespace downloader
