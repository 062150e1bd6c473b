// The directory by range, each held entry read against it, the damaged spans fetched again over the held
// bytes.
#include "downloader/update/archive_mend.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "downloader/archive/zip_directory.h"
#include "downloader/archive/zip_entry_reader.h"
#include "downloader/inventory/hash_file.h"
#include "downloader/net/transfer_cancel.h"
#include "downloader/update/directory_fetch.h"
#include "downloader/update/download_run.h"

namespace downloader {
namespace {

constexpr std::size_t scan_buffer_size = 256 * 1024;
// The damaged entries named in the server's fault; the rest are counted.
constexpr std::size_t named_entries = 3;

// Reads two bytes, low byte first, so 14 00 in hex gives 20. The casts to unsigned char keep a
// byte of 0x80 or more from turning negative and spoiling the other half. There is no bounds
// check: the caller must know that `at + 1` lies inside `bytes`.
std::uint16_t le16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::string os_error_text(int error) {
    return std::generic_category().message(error);
}

// Loops because pwrite may take only part of the bytes. Every failure text starts with
// kWriteError, and mend_archive relies on that prefix to tell a disk failure from an unsuitable
// server answer.
runtime::Status write_at(int fd, std::uint64_t offset, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return runtime::fail(std::string(kWriteError) + os_error_text(errno));
        if (written == 0) return runtime::fail(std::string(kWriteError) + "no bytes written");
        offset += static_cast<std::uint64_t>(written);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// True when the entry held at `span` agrees with its directory record: a local header naming the same entry
// with the same method, and data that unpacks to the recorded length and CRC-32. `budget` is what may still
// be unpacked; a record that claims more is not read and counts as damaged.
bool entry_holds(int fd, const ZipDirectoryEntry& entry, const ZipEntrySpan& span, std::uint64_t& budget,
                 std::vector<std::uint8_t>& buffer) {
    // A span shorter than a local header gives a shorter string here, so the read stays within the
    // span.
    std::string header(static_cast<std::size_t>(std::min<std::uint64_t>(span.length, kZipLocalHeaderSize)),
                       '\0');
    if (!read_archive_at(fd, span.offset, header)) return false;
    auto header_length = local_header_length(header);
    // The order of these tests matters. The header must have been accepted before le16 reads its
    // fields at 8 and 26, and its length must fit the span before the unsigned subtraction, which
    // would otherwise wrap to a huge number.
    if (!header_length || *header_length > span.length ||
        span.length - *header_length < entry.compressed_size || le16(header, 8) != entry.method ||
        le16(header, 26) != entry.stored_name().size()) {
        return false;
    }
    std::string name(entry.stored_name().size(), '\0');
    if (!read_archive_at(fd, span.offset + kZipLocalHeaderSize, name) || name != entry.stored_name())
        return false;
    // The claimed size is taken off before anything is unpacked, so an entry that then fails has
    // still used its share. With a budget of 100 and entries of 60 and 50, the first leaves 40 and
    // the second counts as damaged unread.
    if (entry.size > budget) return false;
    budget -= entry.size;

    // Sizes, method and CRC come from the directory record, not from the local header, so the held
    // data is judged by what the server's directory says.
    auto reader = ZipEntryReader::open_in_file(
        ZipEntryFormat{entry.method, entry.flags, entry.crc, entry.compressed_size, entry.size}, fd,
        span.offset + *header_length);
    if (!reader) return false;
    while (true) {
        if (transfer_cancel_requested()) return true;  // the caller stops before it trusts this answer
        auto got = reader->read(buffer);
        if (!got) return false;
        if (*got == 0) return true;
    }
}

// A byte range of the archive fetched again over the bytes held in it.
struct Refetch {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // Indexes into the directory's entries. Empty for the bytes in front of the first entry;
    // several once neighbouring spans are merged.
    std::vector<std::size_t> entries;
    bool changed = false;  // some byte the server sent differs from the one held
};

// Five names give the first three in quotes, then " and 2 more".
std::string entry_list(const std::vector<ZipDirectoryEntry>& entries, const std::vector<Refetch>& refetched) {
    std::vector<std::string> names;
    for (const Refetch& piece : refetched) {
        for (std::size_t index : piece.entries) names.push_back("'" + entries[index].name + "'");
    }
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < named_entries; ++i)
        text += (i == 0 ? "" : ", ") + names[i];
    if (names.size() > named_entries)
        text += " and " + std::to_string(names.size() - named_entries) + " more";
    return text;
}

}  // namespace

std::uint64_t mend_scan_budget(const FileMap& files) {
    // Each addition is capped so that the sum stays at or below half the 64-bit range, and
    // doubling it cannot overflow. Files of 10 and 30 bytes give a budget of 80.
    std::uint64_t listed = 0;
    for (const auto& [name, entry] : files) listed += std::min(entry.size, UINT64_MAX / 2 - listed);
    return 2 * listed;
}

// Repairs the held file in place. The outcome decides what download_archive does next: `failed`
// keeps the file and its record for a later attempt, `not_located` makes it drop both, and
// `same_bytes` drops them and blames the server.
ArchiveMend mend_archive(HttpClient& client, std::string_view url, const ArchiveEntry& archive,
                         const TempFolder& folder, const ResourceValidator& validator, bool sha256_required,
                         std::uint64_t scan_budget) {
    using Outcome = ArchiveMend::Outcome;
    ArchiveMend mend;
    auto end = [&](Outcome outcome, std::string text) {
        mend.outcome = outcome;
        mend.text = std::move(text);
        return mend;
    };
    auto opened = folder.open_for_writing(archive.name);
    if (!opened) return end(Outcome::not_located, temp_error_text(opened.error()));
    const int fd = opened->get();

    ResourceValidator guard = validator;
    auto fetched = fetch_zip_directory(client, url, archive.size, guard);
    if (!fetched) {
        // Asked before the error text is looked at, so that a pause is reported as a pause and not
        // as a failed request.
        if (transfer_cancel_requested()) return end(Outcome::failed, std::string(kDownloadPausedError));
        // A transfer that broke off may work next time; a server without usable ranges never will.
        if (fetched.error().starts_with("range request failed")) {
            return end(Outcome::failed, std::string(kHttpRequestFailedPrefix) + fetched.error());
        }
        return end(Outcome::not_located, fetched.error());
    }
    mend.fetched += fetched->fetched;
    const ZipDirectory& directory = fetched->directory;

    // The directory and end records as the server has them: written over the held ones where they differ.
    bool directory_changed = false;
    {
        std::string held(fetched->end_bytes.size(), '\0');
        // Compared before writing because `directory_changed` later helps decide whether the
        // server sent anything new. Held bytes that cannot be read count as different.
        if (!read_archive_at(fd, directory.location.offset, held) || held != fetched->end_bytes) {
            if (auto written = write_at(fd, directory.location.offset, fetched->end_bytes); !written)
                return end(Outcome::failed, written.error());
            directory_changed = true;
        }
    }

    auto spans = entry_spans(directory.entries, directory.location.offset);
    if (!spans) return end(Outcome::not_located, spans.error());
    std::vector<Refetch> refetches;
    // Bytes in front of the first entry belong to none; they are compared with the server's too.
    std::uint64_t first_entry = directory.location.offset;
    // With entries at 100 and 500 and the directory at 900, this ends at 100 and bytes 0 to 99 are
    // fetched again. With no entries it stays at the directory's offset.
    for (const ZipEntrySpan& span : *spans) first_entry = std::min(first_entry, span.offset);
    if (first_entry > 0) refetches.push_back({0, first_entry, {}, false});

    std::vector<std::uint8_t> buffer(scan_buffer_size);
    std::uint64_t budget = scan_budget;
    for (std::size_t i = 0; i < directory.entries.size(); ++i) {
        const ZipEntrySpan& span = (*spans)[i];
        const bool holds = entry_holds(fd, directory.entries[i], span, budget, buffer);
        // Must come before `holds` is used, since entry_holds answers true when it is cancelled
        // midway.
        if (transfer_cancel_requested()) return end(Outcome::failed, std::string(kDownloadPausedError));
        if (holds) continue;
        ++mend.damaged_entries;
        refetches.push_back({span.offset, span.length, {i}, false});
    }
    if (refetches.empty() && !directory_changed) {
        return end(Outcome::not_located, "every entry matches the archive's directory");
    }

    // Neighbouring spans are fetched as one range.
    std::ranges::sort(refetches, {}, &Refetch::offset);
    // Relies on the sort above, as each piece is compared with the last merged one only. Spans
    // 0+40, 40+60 and 200+10 become 0+100 and 200+10.
    std::vector<Refetch> merged;
    for (Refetch& piece : refetches) {
        if (!merged.empty() && merged.back().offset + merged.back().length == piece.offset) {
            merged.back().length += piece.length;
            merged.back().entries.insert(merged.back().entries.end(), piece.entries.begin(),
                                         piece.entries.end());
        } else {
            merged.push_back(std::move(piece));
        }
    }

    std::string held;
    for (Refetch& piece : merged) {
        std::uint64_t position = piece.offset;
        std::string failure;
        auto result = get_range(
            client, url, ByteRange::span(piece.offset, piece.length), archive.size, guard,
            [&](const HttpHead& head, RangeAnswer answer) {
                // Only a partial answer is accepted: the chunks are written from `piece.offset`
                // on, so a body starting at the archive's first byte would land in the wrong
                // place.
                if (answer == RangeAnswer::partial) return true;
                failure = range_answer_text(head, answer);
                return false;
            },
            [&](std::string_view chunk) {
                held.resize(chunk.size());
                // One differing chunk marks the whole piece as changed, and equal chunks are not
                // written. An unreadable held chunk counts as different.
                if (!read_archive_at(fd, position, held) || held != chunk) {
                    piece.changed = true;
                    if (auto written = write_at(fd, position, chunk); !written) {
                        failure = written.error();
                        return false;
                    }
                }
                position += chunk.size();
                mend.fetched += chunk.size();
                return true;
            });
        if (transfer_cancel_requested()) return end(Outcome::failed, std::string(kDownloadPausedError));
        if (!failure.empty()) {
            // A disk failure keeps the file for another attempt, while a refused range answer
            // means that this way of mending does not work here.
            const bool disk = failure.starts_with(kWriteError);
            return end(disk ? Outcome::failed : Outcome::not_located, failure);
        }
        // The position is checked as well, so a body that completes but is shorter than the range
        // is not taken for a full one.
        if (result.transfer.outcome != HttpOutcome::completed || position != piece.offset + piece.length) {
            return end(Outcome::failed, std::string(kHttpRequestFailedPrefix) + range_transfer_text(result));
        }
    }

    const bool any_changed =
        directory_changed || std::ranges::any_of(merged, [](const Refetch& piece) { return piece.changed; });
    // Without a damaged entry there is none to name, so that case goes on to the digest check
    // instead.
    if (!any_changed && mend.damaged_entries > 0) {
        return end(Outcome::same_bytes,
                   "the same wrong bytes came back for " + entry_list(directory.entries, merged));
    }
    // The whole file is read again because the digest taken during the download covered the bytes
    // before mending, and the entry checks do not cover every byte of the archive.
    auto digests = digest_file_at(folder.handle(), archive.name, sha256_required);
    if (!digests) return end(Outcome::failed, std::string(kHashArchiveError) + digests.error());
    if (digests->md5 != archive.hash || (sha256_required && digests->sha256 != archive.sha256)) {
        return end(Outcome::not_located, "the archive's digest is still wrong after " +
                                             std::to_string(mend.damaged_entries) +
                                             " entries were fetched again");
    }
    return end(Outcome::mended, {});
}

}  // namespace downloader
