// Inventory of a folder: walk first, then hash in parallel, then build the map in walk order.
#include "downloader/inventory/local_inventory.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "downloader/inventory/hash_file.h"
#include "downloader/inventory/regular_file_walk.h"
#include "downloader/inventory/relative_path.h"

namespace downloader {
namespace {

// Never more files in flight than this, whatever the machine.
constexpr unsigned max_files_in_flight = 50;

// Hashing is CPU bound once the data is cached and read-ahead keeps a sequential reader busy, so a worker
// per core (with a floor of two to overlap I/O) beats many threads competing for the same cores.
unsigned worker_count(std::size_t files) {
    const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    return static_cast<unsigned>(std::min<std::size_t>({files, cores, max_files_in_flight}));
}

bool unchanged(const struct stat& before, const struct stat& after) {
    return before.st_dev == after.st_dev && before.st_ino == after.st_ino &&
           before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
           before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

std::optional<ManifestEntry> inventory_entry(const std::string& full_path, KnownDigests* known,
                                             bool with_sha256) {
    struct stat before {};
    const bool seen = known != nullptr && ::lstat(full_path.c_str(), &before) == 0;
    if (seen) {
        // Confirmed as it is now, for the next run.
        // Taken as the bytes the record holds, never written out as text and read back.
        if (auto digests = known->confirm(before, with_sha256)) {
            return ManifestEntry{
                static_cast<std::uint64_t>(before.st_size), Md5Text::of_bytes(digests->md5),
                with_sha256 && digests->sha256 ? Sha256Text::of_bytes(*digests->sha256) : Sha256Text()};
        }
    }
    auto digests = digest_file(full_path, with_sha256);
    if (!digests) return std::nullopt;
    struct stat after {};
    if (::lstat(full_path.c_str(), &after) != 0) return ManifestEntry{0, digests->md5, digests->sha256};
    // Only a file that stayed the same inode, length and time across the read is known by what was read.
    if (seen && unchanged(before, after)) known->record(after, digests->md5, digests->sha256);
    return ManifestEntry{static_cast<std::uint64_t>(after.st_size), std::move(digests->md5),
                         std::move(digests->sha256)};
}

FileMap build_inventory(const std::filesystem::path& root, KnownDigests* known, bool with_sha256,
                        const InventoryProgress& progress) {
    // Only the relative names are kept between the walk and the digests (the full path is the root's, "/" and
    // the name), and each becomes its key as the map is built (a plain name keeps its own storage): a path
    // held once a file, not three times.
    std::vector<std::string> found;
    walk_regular_files(root, [&found](const std::string&, std::string_view relative_bytes) {
        if (is_own_key(relative_bytes) ? is_hdmap_path(relative_bytes)
                                       : is_hdmap_path(path_key(relative_bytes)))
            return;
        found.emplace_back(relative_bytes);
    });

    std::vector<std::optional<ManifestEntry>> entries(found.size());
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> taken{0};
    std::atomic<bool> stopped{progress && !progress(0, found.size())};
    auto work = [&] {
        std::string full_path = root.native() + '/';
        const std::size_t root_length = full_path.size();
        for (std::size_t i = next.fetch_add(1); i < found.size() && !stopped.load(std::memory_order_relaxed);
             i = next.fetch_add(1)) {
            full_path.resize(root_length);
            full_path += found[i];
            entries[i] = inventory_entry(full_path, known, with_sha256);
            if (progress && !progress(taken.fetch_add(1) + 1, found.size()))
                stopped.store(true, std::memory_order_relaxed);
        }
    };
    {
        std::vector<std::jthread> workers;
        const unsigned wanted = worker_count(found.size());
        for (unsigned i = 1; i < wanted; ++i) {
            try {
                workers.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // fewer threads only means slower; this thread hashes too
            }
        }
        work();
    }

    FileMap files;
    files.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (entries[i]) files.insert_or_assign(path_key_of(std::move(found[i])), std::move(*entries[i]));
        std::string().swap(found[i]);
        entries[i].reset();
    }
    return files;
}

}  // namespace

FileMap read_local_files(const std::filesystem::path& root, KnownDigests* known, bool with_sha256) {
    return read_local_files(root, known, with_sha256, {});
}

FileMap read_local_files(const std::filesystem::path& root, KnownDigests* known, bool with_sha256,
                         const InventoryProgress& progress) {
    try {
        return build_inventory(root, known, with_sha256, progress);
    } catch (const std::bad_alloc&) {
        return {};  // out of memory: at worst an empty inventory, as for any other problem
    }
}

}  // namespace downloader
