#include "downloader/manifest/packed_source.h"

#include <zstd.h>

#include <memory>

namespace downloader {
namespace {

// The fastest level: the frame is read once, and packing must cost a run little beside its download.
constexpr int kPackLevel = 1;
constexpr std::size_t kPackStep = 1 << 20;

}  // namespace

std::shared_ptr<const SignedSource> pack_signed_source(const std::shared_ptr<const SignedSource>& source) {
    if (!source || !source->packed_document.empty() || source->document.empty()) return source;
    // Packed a step at a time: an output buffer of the worst case would be as large as the document itself.
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    if (!context ||
        ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, kPackLevel)) ||
        ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(context.get(), source->document.size())))
        return source;
    std::string packed;
    ZSTD_inBuffer input{source->document.data(), source->document.size(), 0};
    for (;;) {
        const std::size_t filled = packed.size();
        packed.resize(filled + kPackStep);
        ZSTD_outBuffer output{packed.data() + filled, kPackStep, 0};
        const std::size_t left = ZSTD_compressStream2(context.get(), &output, &input, ZSTD_e_end);
        packed.resize(filled + output.pos);
        if (ZSTD_isError(left)) return source;
        if (left == 0) break;
    }
    packed.shrink_to_fit();
    return std::make_shared<const SignedSource>(SignedSource{{}, source->signature, std::move(packed)});
}

bool each_document_piece(const SignedSource& source, const std::function<bool(std::string_view)>& sink) {
    if (source.packed_document.empty()) return sink(source.document);
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!context) return false;
    std::string block(kPackStep, '\0');
    ZSTD_inBuffer input{source.packed_document.data(), source.packed_document.size(), 0};
    for (;;) {
        ZSTD_outBuffer output{block.data(), block.size(), 0};
        const std::size_t left = ZSTD_decompressStream(context.get(), &output, &input);
        if (ZSTD_isError(left)) return false;
        if (output.pos > 0 && !sink(std::string_view(block.data(), output.pos))) return false;
        if (left == 0) return input.pos == input.size;  // one frame and nothing after it
        // A frame cut short takes no more input and gives no more output.
        if (input.pos == input.size && output.pos < output.size) return false;
    }
}

}  // namespace downloader
