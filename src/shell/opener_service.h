// The URL opener service: hands mailto:, tel:, http: and https: URLs to the system's default handler, and
// shows items of the launcher's own folders in the file manager.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "shell/shell_service.h"

namespace shell {

class OpenerService final : public ShellService {
  public:
    // `open_uri` asks the system to open a URL.
    using OpenUri = std::function<runtime::Status(const std::string& uri)>;
    // `reveal` shows an item (already checked) in the file manager and reports the outcome through `done`,
    // possibly later.
    using Reveal =
        std::function<void(const std::filesystem::path& item, std::function<void(runtime::Status)> done)>;
    // `folders` gives the folders whose items may be revealed, asked at each call.
    using Folders = std::function<std::vector<std::filesystem::path>()>;
    OpenerService(OpenUri open_uri, Reveal reveal, Folders folders)
        : open_uri_(std::move(open_uri)), reveal_(std::move(reveal)), folders_(std::move(folders)) {}

    std::string_view name() const override { return "opener"; }
    void call(std::string_view operation, const Json& args, std::shared_ptr<Responder> responder) override;

  private:
    OpenUri open_uri_;
    Reveal reveal_;
    Folders folders_;
};

}  // namespace shell
