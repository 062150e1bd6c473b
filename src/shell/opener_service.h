// The URL opener service: hands mailto:, tel:, http: and https: URLs to the system's default handler.
#pragma once

#include <functional>

#include "shell/shell_service.h"

namespace shell {

class OpenerService final : public ShellService {
  public:
    // `open_uri` asks the system to open a URI (a URL, or a file:// URI for reveal_item).
    using OpenUri = std::function<runtime::Status(const std::string& uri)>;
    explicit OpenerService(OpenUri open_uri) : open_uri_(std::move(open_uri)) {}

    std::string_view name() const override { return "opener"; }
    void call(std::string_view operation, const Json& args, std::shared_ptr<Responder> responder) override;

  private:
    OpenUri open_uri_;
};

}  // namespace shell
