// Hands a URI to the desktop's default handler (browser, mail client, file manager).
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "runtime/result.h"

namespace shell {

// Fails with "Failed to open <uri>: <reason>" when no handler accepts it.
runtime::Status open_with_system(const std::string& uri);

// Asks the file manager to show `item` selected in its folder (org.freedesktop.FileManager1.ShowItems on the
// session bus); `done` runs on the main loop with the outcome ("Failed to reveal <item>: <reason>"). The item
// is never opened.
void reveal_in_file_manager(const std::filesystem::path& item, std::function<void(runtime::Status)> done);

}  // namespace shell
