// A signed manifest's exact bytes held packed through a long run: a document of 200,000 files takes about
// 40 MiB as text and a quarter of that as one zstd frame, and is read once, when the run records it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "downloader/manifest/manifest.h"

namespace downloader {

// A copy of `source` holding its document packed; `source` itself when it already is.
std::shared_ptr<const SignedSource> pack_signed_source(const std::shared_ptr<const SignedSource>& source);

// Hands the document's exact bytes to `sink` in order: `source.document` itself as one piece, or, when it is
// held packed, unpacked a step at a time, so that the whole text is never held again. False when `sink`
// refuses a piece or the packed frame is not one this build wrote.
bool each_document_piece(const SignedSource& source, const std::function<bool(std::string_view)>& sink);

}  // namespace downloader
