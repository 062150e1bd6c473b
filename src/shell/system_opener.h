// Hands a URI to the desktop's default handler (browser, mail client, file manager).
#pragma once

#include <string>

#include "runtime/result.h"

namespace shell {

// Fails with "Failed to open <uri>: <reason>" when no handler accepts it.
runtime::Status open_with_system(const std::string& uri);

}  // namespace shell
