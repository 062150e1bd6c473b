// Client publication: walk, digests, archive, manifest.
#include "publisher/publish_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "downloader/archive/safe_path.h"
#include "downloader/chunking/content_cutter.h"
#include "downloader/inventory/regular_file_walk.h"
#include "downloader/inventory/relative_path.h"
#include "publisher/archive_layout.h"
#include "publisher/chunk_index_file.h"
#include "publisher/client_archive.h"
#include "publisher/file_digests.h"
#include "publisher/manifest_document.h"
#include "publisher/url_safe_name.h"

namespace publisher {
namespace {

namespace fs = std::filesystem;

// Turns a client folder into a publication in the output folder: archive, optional chunk index and
// block file, manifest, optional signature. Two walks gather regular files and links into one
// sorted item list, which the archive writer and the manifest share. The earlier publication is
// read before the new archive is written, because both may use the same file name. Each later step
// needs the one before it: the index describes the finished archive, the manifest holds the
// digests of both, and the signature covers the manifest's bytes. The cost report comes last and
// compares the earlier publication with the new one.
constexpr std::string_view manifest_name = "manifest.json";
constexpr std::string_view invalid_archive_name = "Invalid archive name: ";
constexpr std::string_view invalid_platform = "Invalid platform: ";
constexpr std::string_view not_a_folder = "Not a folder: ";
constexpr std::string_view nothing_to_publish = "No files to publish in ";
constexpr std::string_view output_inside_input = "Output folder lies inside the published folder: ";
constexpr std::string_view unusable_path = "Path is not UTF-8 or holds a backslash: ";
constexpr std::string_view link_outside = "Link leads outside the client folder: ";
constexpr std::string_view unreadable = "Cannot read ";

// The earlier publication in `out_dir`: its manifest, and the layout of the archive it names when that
// archive is there and has the listed size. `reason` tells why a manifest came without a usable archive.
struct EarlierPublication {
    // Set as soon as the manifest parses, even if its archive turns out unusable, because the next
    // version number needs only this.
    std::optional<downloader::Manifest> manifest;
    // Set only together with `manifest`, and then `reason` is empty. With no manifest file at all,
    // all three members stay empty.
    std::optional<Publication> publication;
    std::string reason;
};

// The chunk index an earlier manifest names, when it lies in `out_dir` as the manifest states it (at most
// the reader's bound) and reads back for that manifest's archive.
std::optional<downloader::ChunkIndex> read_earlier_chunk_index(const fs::path& out_dir,
                                                               const downloader::Manifest& manifest) {
    // The name is read from a file, so it must pass the same test as an archive name before it is
    // joined to `out_dir`.
    if (!manifest.chunk_index || !is_plain_url_name(manifest.chunk_index->name)) return std::nullopt;
    const fs::path path = out_dir / manifest.chunk_index->name;
    std::error_code error;
    const auto size = fs::file_size(path, error);
    // The bound is checked before the buffer is allocated, so a huge file under this name costs no
    // memory.
    if (error || size != manifest.chunk_index->size || size > downloader::kMaxChunkIndexSize)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string text(size, '\0');
    if (!in.read(text.data(), static_cast<std::streamsize>(size))) return std::nullopt;
    auto index = downloader::read_chunk_index(text);
    // An index left from another archive would give wrong offsets; the archive size recorded in it
    // has to agree with the manifest.
    if (!index || index->archive_size != manifest.archive.size) return std::nullopt;
    return std::move(*index);
}

EarlierPublication read_earlier_publication(const fs::path& out_dir) {
    EarlierPublication earlier;
    std::ifstream in(out_dir / manifest_name, std::ios::binary);
    // No manifest means a first publication, which is no failure, so `reason` stays empty.
    if (!in) return earlier;
    std::stringstream text;
    text << in.rdbuf();
    auto manifest = downloader::parse_manifest(text.str());
    if (!manifest) {
        earlier.reason = "the manifest in " + out_dir.string() + " cannot be read: " + manifest.error();
        return earlier;
    }
    // Copied rather than moved, since the checks below still read `manifest` and it is moved into
    // the publication at the end.
    earlier.manifest = *manifest;
    const fs::path archive = out_dir / manifest->archive.name;
    std::error_code error;
    const auto size = fs::file_size(archive, error);
    if (error) {
        earlier.reason = "the archive its manifest names is missing: " + archive.string();
        return earlier;
    }
    if (size != manifest->archive.size) {
        earlier.reason = "the archive its manifest names has another size: " + archive.string();
        return earlier;
    }
    auto layout = read_archive_layout(archive);
    if (!layout) {
        earlier.reason = layout.error();
        return earlier;
    }
    // May be empty without spoiling the publication; the cost report then leaves out its chunked
    // part.
    auto chunks = read_earlier_chunk_index(out_dir, *manifest);
    // Kept open: the new archive takes its name by a rename, and the cost report still reads the earlier
    // files' bytes from it.
    std::shared_ptr<platform::UniqueFd> file;
    // If the open fails, `file` stays null and the cost report looks up no blocks in the earlier
    // files, counting them as bytes to fetch. O_NOFOLLOW makes the open fail when the archive is a
    // symbolic link.
    if (const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); fd >= 0)
        file = std::make_shared<platform::UniqueFd>(fd);
    // The block file's bytes are left empty because the cost report reads only those of the newer
    // publication.
    earlier.publication =
        Publication{std::move(*manifest), std::move(*layout), std::move(chunks), std::move(file), {}};
    return earlier;
}

// Regular files outside the HD map paths, as archive items; their digests are taken as the archive is
// written.
runtime::Status collect_files(const fs::path& root, std::vector<ArchiveItem>& items) {
    // The callback returns nothing and so cannot end the walk; once this text is set, the
    // remaining files are passed over and the first failure is the one reported.
    std::string failure;
    downloader::walk_regular_files(root, [&](const std::string& full_path, std::string_view relative) {
        if (!failure.empty() || downloader::is_hdmap_path(relative)) return;
        // A path that changes when turned into its key could not be listed under its own name, so
        // it is refused instead of being published under another.
        if (downloader::path_key(relative) != relative) {
            failure = std::string(unusable_path) + downloader::path_key(relative);
            return;
        }
        struct stat status {};
        if (::lstat(full_path.c_str(), &status) != 0) {
            failure = std::string(unreadable) + full_path;
            return;
        }
        // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100755
        // becomes 0755. The size serves the chunking threshold; the manifest takes its size from
        // the digests.
        items.push_back({std::string(relative), std::nullopt,
                         static_cast<std::uint32_t>(status.st_mode) & 07777u,
                         static_cast<std::uint64_t>(status.st_size)});
    });
    if (!failure.empty()) return runtime::fail(std::move(failure));
    return {};
}

// Symbolic links outside the HD map paths, as archive items. The walk of regular files passes links over, so
// they are gathered here; links to folders are not followed.
runtime::Status collect_links(const fs::path& root, std::vector<ArchiveItem>& items) {
    std::error_code error;
    // The containment test compares resolved locations, while the walk keeps `root` as given so
    // that relative names can be cut from it.
    const fs::path real_root = fs::canonical(root, error);
    if (error) return runtime::fail(std::string(unreadable) + root.string() + ": " + error.message());
    fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, error);
    // An error ends the loop, from the increment or from a break inside, and is reported once
    // after it.
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        if (!walk->is_symlink(error)) continue;
        const std::string key = downloader::relative_path_key(walk->path(), root);
        if (downloader::is_hdmap_path(key)) continue;
        if (key != walk->path().lexically_relative(root).generic_string())
            return runtime::fail(std::string(unusable_path) + key);
        const fs::path target = fs::read_symlink(walk->path(), error);
        if (error) break;
        // A relative target counts from the folder holding the link: "../lib/a.so" inside "bin"
        // means "lib/a.so".
        const fs::path real_parent = fs::canonical(walk->path().parent_path(), error);
        if (error) break;
        // The same test the installer applies when it unpacks the link, so nothing published is dropped
        // there.
        if (target.is_absolute() ||
            !downloader::stays_inside(real_root, real_parent, downloader::link_target_parts(target.native())))
            return runtime::fail(std::string(link_outside) + key + " -> " + target.string());
        items.push_back({key, target.native(), 0777});
    }
    if (error) return runtime::fail(std::string(unreadable) + root.string() + ": " + error.message());
    return {};
}

}  // namespace

runtime::Result<ClientPublication> publish_client(const fs::path& client_dir, const fs::path& out_dir,
                                                  const ClientOptions& options) {
    // An archive called manifest.json would share its path with the manifest written later.
    if (!is_plain_url_name(options.archive_name) || options.archive_name == manifest_name)
        return runtime::fail(std::string(invalid_archive_name) + options.archive_name);
    std::optional<MinisignSecretKey> key;
    // Platform and key are checked before the output folder is created, so a bad option leaves the
    // disk untouched. Without signing, the platform is not looked at.
    if (options.signing) {
        if (options.platform != "macos" && options.platform != "linux" && options.platform != "windows")
            return runtime::fail(std::string(invalid_platform) + options.platform);
        auto read = read_minisign_secret_key(options.signing->secret_key);
        if (!read) return runtime::fail(read.error());
        key = std::move(*read);
    }
    std::error_code error;
    if (!fs::is_directory(client_dir, error))
        return runtime::fail(std::string(not_a_folder) + client_dir.string());
    // Resolved locations are compared, so an output folder reached through a link is recognised
    // too. Inside the client folder, its archive would be gathered as a client file by the next
    // run.
    const auto real_client = downloader::real_location(fs::absolute(client_dir));
    const auto real_out = downloader::real_location(fs::absolute(out_dir));
    if (!real_client || !real_out || downloader::is_within(*real_client, *real_out))
        return runtime::fail(std::string(output_inside_input) + out_dir.string());
    fs::create_directories(out_dir, error);
    if (error) return runtime::fail(std::string(not_a_folder) + out_dir.string() + ": " + error.message());

    std::vector<ArchiveItem> items;
    downloader::Manifest manifest;
    if (auto files = collect_files(client_dir, items); !files) return runtime::fail(files.error());
    if (auto links = collect_links(client_dir, items); !links) return runtime::fail(links.error());
    if (items.empty()) return runtime::fail(std::string(nothing_to_publish) + client_dir.string());
    // Links and files come from separate walks in directory order; sorting makes the item order
    // depend on names alone. From here until the items are released, they must not be moved or
    // resized, because digests are matched to them by position.
    std::ranges::sort(items, {}, &ArchiveItem::name);

    // Owns the cut files, while the items and `chunked_names` hold plain pointers to them. Through
    // unique_ptr those addresses survive the vector's growth, and the vector must live until the
    // index and block file are made.
    std::vector<std::unique_ptr<ChunkedFile>> chunked_files;
    std::map<std::string, const ChunkedFile*> chunked_names;
    if (options.chunked) {
        for (auto& item : items) {
            // A file of exactly the threshold size is still stored whole; only larger ones are
            // cut.
            if (item.link_target || item.size <= downloader::kChunkedFileThreshold) continue;
            const fs::path source = client_dir / item.name;
            auto digests = digest_file(source);
            if (!digests)
                return runtime::fail(std::string(unreadable) + source.string() + ": " + digests.error());
            auto cut = cut_published_file(source);
            if (!cut) return runtime::fail(std::string(unreadable) + source.string() + ": " + cut.error());
            // Entered now, so the file is listed even if the archive writer hands back no digests
            // for it; if it does, they replace this entry.
            manifest.files[item.name] = {digests->size, std::move(digests->md5), std::move(digests->sha256)};
            item.chunked = cut->get();
            chunked_names[item.name] = cut->get();
            chunked_files.push_back(std::move(*cut));
        }
    }

    const EarlierPublication earlier = read_earlier_publication(out_dir);
    const fs::path archive = out_dir / options.archive_name;
    // The digests wait beside the items, and the manifest's entries are made from both once the archive is
    // written: while it is, the directory records it keeps and the file list are never held twice.
    std::vector<std::optional<FileDigests>> digested(items.size());
    auto archived =
        write_client_archive(archive, client_dir, items, [&](const ArchiveItem& item, FileDigests digests) {
            // The index is the item's distance from the start of `items`, so the third item fills
            // slot 2. This holds only while the writer passes references to the elements
            // themselves, not copies.
            digested[static_cast<std::size_t>(&item - items.data())] = std::move(digests);
        });
    if (!archived) return runtime::fail(archived.error());
    manifest.files.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        // A slot without digests adds nothing here, which is how links stay out of the manifest.
        if (!digested[i]) continue;
        FileDigests& digests = *digested[i];
        // Empties the item's name, which is fine because `chunked_names` has its own copies of the
        // names as keys.
        manifest.files[std::move(items[i].name)] = {digests.size, std::move(digests.md5),
                                                    std::move(digests.sha256)};
    }
    // What the archive needed per entry is not needed for the manifest; the pages it took go back to the
    // system before the manifest's text is written, so that the two never add up.
    std::vector<std::optional<FileDigests>>().swap(digested);
    std::vector<ArchiveItem>().swap(items);
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
    const fs::path index_path = out_dir / (options.archive_name + std::string(kChunkIndexSuffix));
    const fs::path blocks_path = out_dir / (options.archive_name + std::string(kBlockFileSuffix));
    std::optional<downloader::ChunkIndex> chunk_index;
    std::string block_bytes;
    // Tests for files actually cut, not for the option: a chunked publication with no file above
    // the threshold gets no index either.
    if (!chunked_names.empty()) {
        auto index = index_archive_chunks(archive, chunked_names);
        if (!index) return runtime::fail(index.error());
        // Comes before the index is written, since the index names the block file.
        auto block_file = block_file_of(*index, chunked_names, blocks_path.filename().string());
        if (!block_file) return runtime::fail(block_file.error());
        if (auto written = write_document_file(blocks_path, *block_file); !written)
            return runtime::fail(written.error());
        block_bytes = std::move(*block_file);
        chunk_index = *index;
        if (auto written = write_document_file(index_path, downloader::write_chunk_index(*index)); !written)
            return runtime::fail(written.error());
        // Read back from the written file, so the manifest states what is on disk.
        auto index_digests = digest_file(index_path);
        if (!index_digests)
            return runtime::fail(std::string(unreadable) + index_path.string() + ": " +
                                 index_digests.error());
        manifest.chunk_index =
            downloader::ArchiveEntry{index_path.filename().string(), index_digests->size,
                                     std::move(index_digests->md5), std::move(index_digests->sha256)};
    } else {
        // Removes what an earlier chunked publication left under this archive name, since it
        // describes another archive. The files are often absent, and `error` is not looked at.
        fs::remove(index_path, error);
        fs::remove(blocks_path, error);
    }
    auto archive_digests = digest_file(archive);
    if (!archive_digests)
        return runtime::fail(std::string(unreadable) + archive.string() + ": " + archive_digests.error());

    // One more than the earlier publication's version, so republishing moves forward.
    manifest.version = options.version.value_or(earlier.manifest ? earlier.manifest->version + 1 : 1);
    manifest.archive = {options.archive_name, archive_digests->size, std::move(archive_digests->md5),
                        std::move(archive_digests->sha256)};
    const fs::path manifest_path = out_dir / manifest_name;
    auto text = client_manifest_text(manifest);
    if (!text) return runtime::fail(text.error());
    // This one string is both written and signed, so the signature covers the file's exact bytes.
    std::string manifest_text = std::move(*text);
    if (auto written = write_document_file(manifest_path, manifest_text); !written)
        return runtime::fail(written.error());

    ClientPublication published{{}, std::nullopt, earlier.reason, std::nullopt};
    if (key) {
        auto signature = write_document_signature(
            manifest_path, manifest_text, *key,
            client_trusted_comment(manifest.version, options.platform, options.signing->expires_at));
        if (!signature) return runtime::fail(signature.error());
        published.signature = std::move(*signature);
    } else if (auto removed = remove_document_signature(manifest_path); !removed) {
        return runtime::fail(removed.error());
    }
    std::string().swap(manifest_text);
    published.manifest = std::move(manifest);
    if (earlier.publication) {
        // The publication is already complete here, so a layout that cannot be read only replaces
        // the cost report with its reason and does not fail the call.
        if (auto layout = read_archive_layout(archive))
            published.update_cost =
                update_cost(*earlier.publication, {published.manifest, std::move(*layout),
                                                   std::move(chunk_index), nullptr, std::move(block_bytes)});
        else
            published.no_update_cost = layout.error();
    }
    return published;
}

}  // namespace publisher
