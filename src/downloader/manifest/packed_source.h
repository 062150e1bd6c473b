// A signed manifest's exact bytes held packed through a long run: a document of 200,000 files takes about
// 40 MiB as text and a quarter of that as one zstd frame, and is read once, when the run records it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "downloader/manifest/manifest.h"
#include "runtime/result.h"

namespace downloader {

// A copy of `source` holding its document packed; `source` itself when it already is.
std::shared_ptr<const SignedSource> pack_signed_source(const std::shared_ptr<const SignedSource>& source);

// The document's exact bytes: `source.document` itself, or, when it is held packed, unpacked into `unpacked`.
// Fails only when the packed frame is not one this build wrote: "the kept manifest cannot be unpacked".
runtime::Result<std::string_view> signed_document(const SignedSource& source, std::string& unpacked);

}  // namespace downloader
