// A command's answer as the router gives it: resolved (true) or rejected (false) with its value, awaited
// through a future. For tests that drive commands through launcher_lib::CommandRouter.
#pragma once

#include <future>
#include <nlohmann/json.hpp>
#include <utility>

#include "lib/command_router.h"

namespace test_support {

class RecordedAnswer final : public launcher_lib::Responder {
  public:
    void resolve(const nlohmann::ordered_json& value) override { promise_.set_value({true, value}); }
    void reject(const nlohmann::ordered_json& error) override { promise_.set_value({false, error}); }
    std::future<std::pair<bool, nlohmann::ordered_json>> future() { return promise_.get_future(); }

  private:
    std::promise<std::pair<bool, nlohmann::ordered_json>> promise_;
};

}  // namespace test_support
