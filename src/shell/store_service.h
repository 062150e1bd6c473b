// The page-side key-value store service: named stores under the application's data folder, saved by
// themselves shortly after a change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/key_value_store.h"
#include "shell/shell_service.h"

namespace shell {

class StoreService final : public ShellService {
  public:
    // Store names resolve under `folder`; a change to an auto-saving store is written `save_delay` later.
    explicit StoreService(std::filesystem::path folder,
                          std::chrono::milliseconds save_delay = std::chrono::milliseconds(100));
    // Writes every auto-saving store that still has unsaved changes.
    ~StoreService() override;

    std::string_view name() const override { return "store"; }
    void call(std::string_view operation, const Json& args, std::shared_ptr<Responder> responder) override;

    void shutdown() override { flush(); }

    // Runs one operation and returns its answer (what `call` sends).
    runtime::Result<Json> run(std::string_view operation, const Json& args);
    // Writes every pending auto-save now.
    void flush();

  private:
    struct Entry {
        std::unique_ptr<KeyValueStore> store;
        bool auto_save = true;
    };
    // The store named in `args`, loaded on first use. Caller holds mutex_.
    runtime::Result<Entry*> open(const Json& args, std::string_view operation, bool from_load);
    void schedule_save();
    void save_loop(std::stop_token stop);
    void save_pending();

    std::filesystem::path folder_;
    std::chrono::milliseconds save_delay_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::map<std::string, Entry, std::less<>> stores_;
    std::optional<std::chrono::steady_clock::time_point> save_due_;
    std::jthread saver_;
};

}  // namespace shell
