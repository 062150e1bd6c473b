// Handles of found updates and the progress events of their downloads.
#include "shell/updater_service.h"

#include "shell/permissions.h"

namespace shell {

// Runs update operations on a worker pool and remembers found updates under integer handles. A
// "check" stores the update in found_ and answers its "rid", which the download and install
// operations must then quote. mutex_ guards the updater's creation, the handle map and the stored
// downloads, but is not held during a check, a transfer or an installation.
UpdaterService::UpdaterService(MakeUpdater make_updater, runtime::EventSink& events)
    : make_updater_(std::move(make_updater)), events_(events) {}

// Queued operations use this object, so they must finish before its members are destroyed.
UpdaterService::~UpdaterService() {
    pool_.wait_idle();
}

void UpdaterService::call(std::string_view operation, const Json& args,
                          std::shared_ptr<Responder> responder) {
    // The task outlives this call, so it owns copies of the operation name and the arguments; the
    // view and the reference may be gone by the time it runs.
    pool_.submit([this, operation = std::string(operation), args, responder = std::move(responder)] {
        auto answer = run(operation, args);
        if (answer) {
            responder->resolve(*answer);
        } else {
            responder->reject(Json(answer.error()));
        }
    });
}

// Builds the updater under the lock, so concurrent callers share one. A failure is not remembered:
// the next call tries again. Once set, updater_ is not replaced, which keeps the returned pointer
// valid.
runtime::Result<SelfUpdater*> UpdaterService::updater() {
    std::lock_guard lock(mutex_);
    if (!updater_) {
        auto made = make_updater_();
        if (!made) return runtime::fail(made.error());
        updater_ = std::move(*made);
    }
    return updater_.get();
}

// The pointer remains usable after the lock is released, because map entries stay in place on
// insertion and none are erased here.
runtime::Result<UpdaterService::Found*> UpdaterService::found(const Json& args, std::string_view operation) {
    auto rid = optional_arg(args, "rid");
    // A handle must be a JSON integer: 1 is accepted, 1.0 is parsed as floating point and refused.
    if (!rid || !rid->is_number_integer()) {
        return runtime::fail(service_arg_error("rid", operation, "expected the handle of a found update"));
    }
    std::lock_guard lock(mutex_);
    auto entry = found_.find(rid->get<std::int64_t>());
    if (entry == found_.end())
        return runtime::fail(service_arg_error("rid", operation, "no such update handle"));
    return &entry->second;
}

runtime::Result<VerifiedUpdate> UpdaterService::download(const Found& update, const Json& args,
                                                         std::string_view operation) {
    auto self = updater();
    if (!self) return runtime::fail(self.error());
    std::string event;
    // An absent or null name leaves event empty, which silences send; another type fails before
    // the transfer begins.
    if (auto name = optional_arg(args, "progressEvent"); name && name->is_string())
        event = name->get<std::string>();
    else if (name)
        return runtime::fail(service_arg_error("progressEvent", operation, "expected a string"));
    auto send = [&](Json payload) {
        if (!event.empty()) events_.emit(event, payload);
    };
    // These callbacks capture locals by reference, so they must not be called after this function
    // returns.
    DownloadObserver observer{
        [&](std::optional<std::uint64_t> length) {
            Json data = Json::object();
            // A length that is not known is reported as null, so the page can tell it from zero.
            data["contentLength"] = length ? Json(*length) : Json(nullptr);
            send(Json{{"event", "Started"}, {"data", data}});
        },
        [&](std::size_t chunk) {
            // A chunk of 4096 bytes gives {"event":"Progress","data":{"chunkLength":4096}}.
            send(Json{{"event", "Progress"}, {"data", Json{{"chunkLength", chunk}}}});
        },
        [&] {
            send(Json{{"event", "Finished"}});
        },
    };
    return (*self)->download(update.info, observer);
}

runtime::Result<Json> UpdaterService::run(std::string_view operation, const Json& args) {
    std::string full = "updater." + std::string(operation);
    if (operation == "check") {
        auto self = updater();
        if (!self) return runtime::fail(self.error());
        auto checked = (*self)->check();
        if (!checked) return runtime::fail(checked.error());
        // No update is a successful answer of null and uses up no handle.
        if (!*checked) return Json(nullptr);
        const auto& info = **checked;
        std::lock_guard lock(mutex_);
        // Each check that finds an update takes a new handle, even for the same version: first 1,
        // then 2.
        auto rid = next_rid_++;
        found_[rid] = Found{info, std::nullopt};
        Json answer = Json::object();
        answer["rid"] = rid;
        answer["version"] = info.version;
        answer["currentVersion"] = info.current_version;
        answer["date"] = info.date ? Json(*info.date) : Json(nullptr);
        answer["body"] = info.body ? Json(*info.body) : Json(nullptr);
        answer["systemManaged"] = info.system_managed;
        return answer;
    }
    if (operation != "download" && operation != "install" && operation != "download_and_install") {
        return runtime::fail(operation_refusal(full));
    }
    auto update = found(args, full);
    if (!update) return runtime::fail(update.error());
    if (operation == "download") {
        auto verified = download(**update, args, full);
        if (!verified) return runtime::fail(verified.error());
        // Locked only now that the transfer is over, so other callers can use the map meanwhile.
        std::lock_guard lock(mutex_);
        (*update)->downloaded = std::move(*verified);
        return Json(nullptr);
    }
    std::optional<VerifiedUpdate> verified;
    if (operation == "install") {
        std::lock_guard lock(mutex_);
        // A moved-from optional still counts as holding a value, hence the reset below. The file
        // is taken out before installing, so one download serves one install attempt, and a second
        // "install" needs a new "download".
        verified = std::move((*update)->downloaded);
        (*update)->downloaded.reset();
        if (!verified)
            return runtime::fail(std::string(kUpdateInstallErrorPrefix) +
                                 "the update has not been downloaded");
    } else {
        // The fetched file goes straight to the installation and is not kept under the handle.
        auto fetched = download(**update, args, full);
        if (!fetched) return runtime::fail(fetched.error());
        verified = std::move(*fetched);
    }
    auto self = updater();
    if (!self) return runtime::fail(self.error());
    auto installed = (*self)->install(*verified);
    if (!installed) return runtime::fail(installed.error());
    return Json(nullptr);
}

}  // namespace shell
