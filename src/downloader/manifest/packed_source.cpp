#include "downloader/manifest/packed_source.h"

#include <zstd.h>

namespace downloader {
namespace {

// The fastest level: the frame is read once, and packing must cost a run little beside its download.
constexpr int kPackLevel = 1;

}  // namespace

std::shared_ptr<const SignedSource> pack_signed_source(const std::shared_ptr<const SignedSource>& source) {
    if (!source || !source->packed_document.empty() || source->document.empty()) return source;
    std::string packed(ZSTD_compressBound(source->document.size()), '\0');
    const std::size_t length = ZSTD_compress(packed.data(), packed.size(), source->document.data(),
                                             source->document.size(), kPackLevel);
    if (ZSTD_isError(length)) return source;
    packed.resize(length);
    packed.shrink_to_fit();
    return std::make_shared<const SignedSource>(SignedSource{{}, source->signature, std::move(packed)});
}

runtime::Result<std::string> signed_document(const SignedSource& source) {
    if (source.packed_document.empty()) return source.document;
    const auto fail = [] { return runtime::fail("the kept manifest cannot be unpacked"); };
    const unsigned long long length =
        ZSTD_getFrameContentSize(source.packed_document.data(), source.packed_document.size());
    if (length == ZSTD_CONTENTSIZE_ERROR || length == ZSTD_CONTENTSIZE_UNKNOWN) return fail();
    std::string document(static_cast<std::size_t>(length), '\0');
    const std::size_t written = ZSTD_decompress(document.data(), document.size(),
                                                source.packed_document.data(), source.packed_document.size());
    if (ZSTD_isError(written) || written != document.size()) return fail();
    return document;
}

}  // namespace downloader
