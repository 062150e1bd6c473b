// The manifest's SHA-256 for files unpacked from an archive whose own SHA-256 was checked.
#include "downloader/update/unpacked_from_signed_archive.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace downloader {

void vouch_for_unpacked_files(const FileMap& manifest_files, KnownDigests& written) {
    std::unordered_map<std::string, std::string> sha256_by_md5;
    std::unordered_set<std::string> ambiguous;
    sha256_by_md5.reserve(manifest_files.size());
    for (const auto& [path, entry] : manifest_files) {
        if (entry.sha256.empty()) continue;
        auto [paired, added] = sha256_by_md5.try_emplace(entry.hash, entry.sha256);
        if (!added && paired->second != entry.sha256) ambiguous.insert(entry.hash);
    }
    for (const std::string& md5 : ambiguous) sha256_by_md5.erase(md5);
    written.attach_sha256(sha256_by_md5);
}

}  // namespace downloader
