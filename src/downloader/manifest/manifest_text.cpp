// Writing manifest documents from their records.
#include "downloader/manifest/manifest_text.h"

#include <algorithm>
#include <vector>

namespace downloader {
namespace {

// Turns manifest records into JSON text through a streaming writer, with no JSON tree in between.
// manifest_text and write_manifest_text share write_document, which writes version, files and
// archive in that fixed order and leaves the file map to write_entries, with write_entry for each
// path. A callback runs after each file: the first function does nothing there, the second passes
// the gathered text to its sink. Text that is not UTF-8 doesn't break off the writing; both ask
// the writer's valid() once the document is finished.
void write_entry(text::JsonWriter& writer, const ManifestEntry& entry, const ManifestLayout& layout) {
    writer.begin_object();
    writer.key("size");
    writer.value(entry.size);
    writer.key("hash");
    Md5Text::Buffer md5_text;
    Sha256Text::Buffer sha256_text;
    writer.value(entry.hash.view(md5_text));
    if (layout.sha256 && !entry.sha256.empty()) {
        writer.key("sha256");
        writer.value(entry.sha256.view(sha256_text));
    }
    writer.end_object();
}

// The "files" object; `after_file` is called after each entry, where the text written so far may be taken.
template <typename AfterFile>
void write_entries(text::JsonWriter& writer, const FileMap& files, const ManifestLayout& layout,
                   AfterFile&& after_file) {
    writer.begin_object();
    if (layout.sorted) {
        // Sorts pointers to the map's own items, so no path or record is copied; the map must stay
        // unchanged until the loop ends.
        std::vector<const FileMap::value_type*> sorted;
        sorted.reserve(files.size());
        for (const auto& item : files) sorted.push_back(&item);
        std::ranges::sort(sorted, [](const auto* a, const auto* b) { return a->first < b->first; });
        for (const auto* item : sorted) {
            writer.key(item->first);
            write_entry(writer, item->second, layout);
            after_file();
        }
    } else {
        for (const auto& [path, entry] : files) {
            writer.key(path);
            write_entry(writer, entry, layout);
            after_file();
        }
    }
    writer.end_object();
}

template <typename AfterFile>
void write_document(text::JsonWriter& writer, const Manifest& manifest, const ManifestLayout& layout,
                    AfterFile&& after_file) {
    writer.begin_object();
    writer.key("version");
    writer.value(std::uint64_t{manifest.version});
    writer.key("files");
    write_entries(writer, manifest.files, layout, after_file);
    writer.key("archive");
    writer.begin_object();
    writer.key("name");
    writer.value(manifest.archive.name);
    writer.key("size");
    writer.value(manifest.archive.size);
    writer.key("hash");
    writer.value(manifest.archive.hash);
    if (layout.sha256 && !manifest.archive.sha256.empty()) {
        writer.key("sha256");
        writer.value(manifest.archive.sha256);
    }
    // Written before the archive object is closed, because the strict and the plain reader both
    // look for "chunk_index" inside the archive.
    if (layout.chunk_index && manifest.chunk_index) {
        const ArchiveEntry& index = *manifest.chunk_index;
        writer.key("chunk_index");
        writer.begin_object();
        writer.key("name");
        writer.value(index.name);
        writer.key("size");
        writer.value(index.size);
        writer.key("hash");
        writer.value(index.hash);
        if (layout.sha256 && !index.sha256.empty()) {
            writer.key("sha256");
            writer.value(index.sha256);
        }
        writer.end_object();
    }
    writer.end_object();
    writer.end_object();
}

}  // namespace

void write_file_entries(text::JsonWriter& writer, const FileMap& files, const ManifestLayout& layout) {
    write_entries(writer, files, layout, [] {});
}

std::string manifest_text(const Manifest& manifest, const ManifestLayout& layout) {
    std::string out;
    // Up to about 110 bytes a file (180 with SHA-256, indented) beside its path: one allocation, since a
    // text that outgrows its room is held twice while it moves.
    std::size_t room = 256;
    // Two files with paths of 20 and 30 bytes reserve 256 + 130 + 140 = 526 bytes without SHA-256,
    // and 256 + 200 + 210 = 666 with it.
    for (const auto& [path, entry] : manifest.files) room += path.size() + (layout.sha256 ? 180 : 110);
    out.reserve(room);
    text::JsonWriter writer(out, layout.indent);
    write_document(writer, manifest, layout, [] {});
    // A finished document has at least its braces, so an empty result can only mean failure.
    if (!writer.valid()) return {};
    return out;
}

TextOutcome write_manifest_text(const Manifest& manifest, const ManifestLayout& layout,
                                const std::function<bool(std::string_view)>& sink, std::size_t piece_bytes) {
    std::string out;
    // Pieces are cut only after a whole file entry, so one may run past piece_bytes by part of an
    // entry; the extra 4096 bytes leave room for that.
    out.reserve(piece_bytes + 4096);
    // The writer only ever appends, so the text it has written may be taken away between entries.
    text::JsonWriter writer(out, layout.indent);
    bool stopped = false;
    auto hand_over = [&](std::size_t at_least) {
        // After a refusal the sink is not called again, though write_document still runs to its
        // end.
        if (stopped || out.size() < at_least) return;
        stopped = !sink(out);
        out.clear();
    };
    write_document(writer, manifest, layout, [&] { hand_over(piece_bytes); });
    // Hands over the tail, which holds the archive and closing braces; a text shorter than
    // piece_bytes goes out here as its only piece.
    hand_over(1);
    // A refusal is reported ahead of bad UTF-8 when both happened.
    if (stopped) return TextOutcome::stopped;
    return writer.valid() ? TextOutcome::complete : TextOutcome::not_utf8;
}

}  // namespace downloader
