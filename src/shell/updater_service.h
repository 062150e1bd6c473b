// The self-updater service: check, download, install and download-and-install for the page, with progress
// as events named by the page.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/event_sink.h"
#include "runtime/task_pool.h"
#include "shell/self_updater.h"
#include "shell/shell_service.h"

namespace shell {

class UpdaterService final : public ShellService {
  public:
    // `make_updater` builds the updater on first use (its HTTP client may fail to start). Operations run on
    // the service's own worker thread; progress goes to `events`.
    using MakeUpdater = std::function<runtime::Result<std::unique_ptr<SelfUpdater>>()>;
    UpdaterService(MakeUpdater make_updater, runtime::EventSink& events);
    ~UpdaterService() override;

    std::string_view name() const override { return "updater"; }
    void call(std::string_view operation, const Json& args, std::shared_ptr<Responder> responder) override;

    // Runs one operation to its answer on the calling thread.
    runtime::Result<Json> run(std::string_view operation, const Json& args);

  private:
    struct Found {
        UpdateInfo info;
        // The verified file of a finished `download`, for a later `install`.
        std::optional<VerifiedUpdate> downloaded;
    };
    runtime::Result<SelfUpdater*> updater();
    runtime::Result<Found*> found(const Json& args, std::string_view operation);
    runtime::Result<VerifiedUpdate> download(const Found& update, const Json& args,
                                             std::string_view operation);

    MakeUpdater make_updater_;
    runtime::EventSink& events_;
    std::mutex mutex_;
    std::unique_ptr<SelfUpdater> updater_;
    std::map<std::int64_t, Found> found_;
    std::int64_t next_rid_ = 1;
    runtime::TaskPool pool_{1};
};

}  // namespace shell
