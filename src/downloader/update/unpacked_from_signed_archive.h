// Files unpacked from an archive whose SHA-256 matched the signed manifest's: their bytes are the
// publisher's, so once each one's MD5 matches its manifest entry, its SHA-256 is the one that entry states.
// The whole archive's SHA-256, taken as it arrives, thus stands in for a second pass over every unpacked
// file.
#pragma once

#include "downloader/inventory/known_digests.h"
#include "downloader/manifest/manifest.h"

namespace downloader {

// Gives every file `written` recorded in this run without a SHA-256 the SHA-256 of the manifest entry with
// the same MD5. An MD5 that two entries share with different SHA-256 digests pairs with neither: such files
// are read again by the check that follows. Call only after the archive's SHA-256 was checked against the
// signed manifest, and before the install check, which still compares every file's MD5.
void vouch_for_unpacked_files(const FileMap& manifest_files, KnownDigests& written);

}  // namespace downloader
