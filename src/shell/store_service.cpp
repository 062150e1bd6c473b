// Store operations for the page and the debounced auto-save.
#include "shell/store_service.h"

#include <iostream>

#include "shell/permissions.h"

namespace shell {
namespace {

// Store names are relative file names inside the data folder; nothing may escape it.
runtime::Result<std::filesystem::path> store_path(const std::filesystem::path& folder,
                                                  const std::string& name, std::string_view operation) {
    std::filesystem::path relative(name);
    // Joining an absolute path with / would discard the folder, so it is refused before the join.
    bool escapes = name.empty() || relative.is_absolute();
    // The check goes by path component: "a/../b" is refused, while "a..b" is an ordinary name.
    for (const auto& part : relative) escapes = escapes || part == "..";
    if (escapes)
        return runtime::fail(service_arg_error("store", operation, "not a file name inside the data folder"));
    return folder / relative;
}

}  // namespace

// saver_ is declared last, so the mutex, the condition variable and the map exist before save_loop
// starts using them on its thread.
StoreService::StoreService(std::filesystem::path folder, std::chrono::milliseconds save_delay)
    : folder_(std::move(folder)),
      save_delay_(save_delay),
      saver_([this](std::stop_token stop) { save_loop(stop); }) {}

// The thread is joined before the final write; leaving that to the jthread member would let
// save_loop run on beside it. The join must also come before taking mutex_, which the loop needs
// to wake up and leave.
StoreService::~StoreService() {
    saver_.request_stop();
    wake_.notify_all();
    saver_.join();
    std::lock_guard lock(mutex_);
    save_pending();
}

// Runs the operation on the calling thread and answers before returning, so file access delays the
// caller.
void StoreService::call(std::string_view operation, const Json& args, std::shared_ptr<Responder> responder) {
    auto answer = run(operation, args);
    if (answer) {
        responder->resolve(*answer);
    } else {
        responder->reject(Json(answer.error()));
    }
}

// The returned pointer stays valid while other stores are added, since std::map does not move its
// entries. Only a "load" reads "defaults" and "autoSave"; any other operation that opens a store
// first gets empty defaults and auto-save on.
runtime::Result<StoreService::Entry*> StoreService::open(const Json& args, std::string_view operation,
                                                         bool from_load) {
    auto name = text_arg(args, "store", operation);
    if (!name) return runtime::fail(name.error());
    auto found = stores_.find(*name);
    if (found != stores_.end()) {
        // Loading a store that is already open can still switch auto-save, but its "defaults" are
        // not read again.
        if (from_load) {
            if (auto auto_save = optional_arg(args, "autoSave"); auto_save && auto_save->is_boolean()) {
                found->second.auto_save = auto_save->get<bool>();
            }
        }
        return &found->second;
    }
    auto path = store_path(folder_, *name, operation);
    if (!path) return runtime::fail(path.error());
    Json defaults = from_load ? optional_arg(args, "defaults").value_or(Json::object()) : Json::object();
    Entry entry{std::make_unique<KeyValueStore>(*path, defaults), true};
    if (from_load) {
        if (auto auto_save = optional_arg(args, "autoSave"); auto_save && auto_save->is_boolean()) {
            entry.auto_save = auto_save->get<bool>();
        }
    }
    // The entry joins the map only after a successful read, so a failed open leaves nothing behind
    // and the next call tries afresh.
    auto loaded = entry.store->reload();
    if (!loaded) return runtime::fail(loaded.error());
    return &stores_.emplace(*name, std::move(entry)).first->second;
}

runtime::Result<Json> StoreService::run(std::string_view operation, const Json& args) {
    // Held for the whole operation, file access included: open and schedule_save rely on it, and
    // it keeps the saver thread away from the store.
    std::lock_guard lock(mutex_);
    std::string full = "store." + std::string(operation);
    // The store is opened before the operation name is checked, so an unknown operation with a bad
    // "store" argument gets the argument error.
    auto entry = open(args, full, operation == "load");
    if (!entry) return runtime::fail(entry.error());
    auto& store = *(*entry)->store;
    auto key = [&] { return text_arg(args, "key", full); };
    auto changed = [&] {
        if ((*entry)->auto_save) schedule_save();
        return Json(nullptr);
    };

    if (operation == "load" || operation == "get_store") return Json(nullptr);
    if (operation == "get") {
        auto name = key();
        if (!name) return runtime::fail(name.error());
        return store.get(*name).value_or(Json(nullptr));
    }
    if (operation == "set") {
        auto name = key();
        if (!name) return runtime::fail(name.error());
        // An absent "value" is stored as null, not refused.
        store.set(*name, optional_arg(args, "value").value_or(Json(nullptr)));
        return changed();
    }
    if (operation == "has") {
        auto name = key();
        if (!name) return runtime::fail(name.error());
        return Json(store.has(*name));
    }
    if (operation == "delete") {
        auto name = key();
        if (!name) return runtime::fail(name.error());
        bool existed = store.erase(*name);
        // Deleting a key that was not there schedules no write.
        if (existed) changed();
        return Json(existed);
    }
    if (operation == "clear") {
        store.clear();
        return changed();
    }
    if (operation == "reset") {
        store.reset();
        return changed();
    }
    if (operation == "keys") return Json(store.keys());
    if (operation == "values") return Json(store.values());
    if (operation == "entries") return store.entries();
    if (operation == "length") return Json(store.length());
    if (operation == "reload") {
        auto reloaded = store.reload();
        if (!reloaded) return runtime::fail(reloaded.error());
        return Json(nullptr);
    }
    if (operation == "save") {
        auto saved = store.save();
        if (!saved) return runtime::fail(saved.error());
        return Json(nullptr);
    }
    return runtime::fail(operation_refusal(full));
}

void StoreService::flush() {
    std::lock_guard lock(mutex_);
    // The saver thread may still be waiting for the old deadline. When that passes, it finds
    // save_due_ empty and goes back to waiting, so no notification is needed here.
    save_due_.reset();
    save_pending();
}

// Caller holds mutex_. With a delay of 100 ms, changes at 0 and 60 ms are both written at 100 ms,
// and a change at 130 ms sets a new deadline of 230 ms.
void StoreService::schedule_save() {
    // A burst of changes is written once, save_delay_ after the first of them.
    if (!save_due_) save_due_ = std::chrono::steady_clock::now() + save_delay_;
    wake_.notify_all();
}

// Holds mutex_ except while waiting, so the deadline cannot change between the checks and the
// write.
void StoreService::save_loop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (!save_due_) {
            wake_.wait(lock, stop, [&] { return save_due_.has_value(); });
            continue;
        }
        auto due = *save_due_;
        // True means the deadline was cleared or replaced during the wait, so the loop reads it
        // again; false means it passed or a stop was requested.
        if (wake_.wait_until(lock, stop, due, [&] { return !save_due_ || *save_due_ != due; })) continue;
        // On a stop, the unsaved changes are left to the destructor, which writes them after the
        // join.
        if (stop.stop_requested()) break;
        save_due_.reset();
        save_pending();
    }
}

// Caller holds mutex_. Stores with auto-save off are skipped here, also at shutdown. A failed save
// is only logged, so the remaining stores still get their turn.
void StoreService::save_pending() {
    for (auto& [name, entry] : stores_) {
        if (!entry.auto_save || !entry.store->has_unsaved_changes()) continue;
        auto saved = entry.store->save();
        if (!saved) std::cerr << "store: automatic save of " << name << " failed: " << saved.error() << '\n';
    }
}

}  // namespace shell
