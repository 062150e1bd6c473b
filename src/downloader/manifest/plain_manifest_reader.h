// A single-pass reader for manifests written the plain way publishers write them, in front of the strict
// reader.
#pragma once

#include <optional>
#include <string_view>

#include "downloader/manifest/manifest.h"

namespace downloader {

// The manifest `json_text` states, read in one pass over the text without building any tree, when the text is
// a valid manifest in the plain form: strings without escapes (well-formed UTF-8, no control characters), the
// read numbers as plain whole numbers, values of unknown keys any JSON without escapes, no byte order mark,
// no key of the document's own records written twice. Nothing for every other text, valid or not: the strict
// reader (parse_manifest) then decides, with its exact error. Whatever this answers, the strict reader
// answers the same for the same text.
std::optional<Manifest> read_plain_manifest(std::string_view json_text);

}  // namespace downloader
