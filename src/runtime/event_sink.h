// Where long operations send their named events ("download-progress", ...); the shell or the driver listens.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace runtime {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Delivers one event to every listener. Emitting never fails from the emitter's point of view.
    virtual void emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
};

// Discards every event; for callers that have nobody listening.
class NullEventSink final : public EventSink {
public:
    void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

}  // namespace runtime
