// The client ZIP archive, written with libzip.
#include "publisher/client_archive.h"

#include <sys/stat.h>
#include <zip.h>

namespace publisher {
namespace {

constexpr std::string_view archive_failed = "Failed to write archive: ";
constexpr std::uint32_t link_mode = 0120777;

runtime::Status entry_failed(zip_t* zip, const std::string& name) {
    std::string text = std::string(archive_failed) + name + ": " + zip_strerror(zip);
    zip_discard(zip);
    return runtime::fail(std::move(text));
}

}  // namespace

runtime::Status write_client_archive(const std::filesystem::path& archive,
                                     const std::vector<ArchiveItem>& items) {
    int open_error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &open_error);
    if (zip == nullptr) {
        zip_error_t error;
        zip_error_init_with_code(&error, open_error);
        std::string text = std::string(archive_failed) + zip_error_strerror(&error);
        zip_error_fini(&error);
        return runtime::fail(std::move(text));
    }
    for (const ArchiveItem& item : items) {
        zip_source_t* source = nullptr;
        std::uint32_t mode = 0;
        if (item.link_target) {
            // The buffer stays alive in `items` until zip_close has read it.
            source = zip_source_buffer(zip, item.link_target->data(), item.link_target->size(), 0);
            mode = link_mode;
        } else if (item.chunked != nullptr) {
            source = chunked_deflate_source(zip, *item.chunked);
            mode = S_IFREG | (item.permissions & 07777u);
        } else {
            source = zip_source_file(zip, item.source.c_str(), 0, -1);
            mode = S_IFREG | (item.permissions & 07777u);
        }
        if (source == nullptr) return entry_failed(zip, item.name);
        const zip_int64_t index = zip_file_add(zip, item.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            return entry_failed(zip, item.name);
        }
        const auto at = static_cast<zip_uint64_t>(index);
        // Link targets are a few bytes; compressing them would only make the extractor's work longer.
        const zip_int32_t method = item.link_target ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
        if (zip_set_file_compression(zip, at, method, 0) != 0 ||
            zip_file_set_external_attributes(zip, at, 0, ZIP_OPSYS_UNIX, mode << 16) != 0) {
            return entry_failed(zip, item.name);
        }
    }
    if (zip_close(zip) != 0) {
        std::string text = std::string(archive_failed) + zip_strerror(zip);
        zip_discard(zip);
        return runtime::fail(std::move(text));
    }
    return {};
}

}  // namespace publisher
