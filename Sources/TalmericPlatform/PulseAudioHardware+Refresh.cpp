// Reading the server's devices, defaults, clients and streams after each subscription event.
#include <pulse/introspect.h>
#include <pulse/proplist.h>

#include "TalmericPlatform/PulseAudioHardware.hpp"

namespace talmeric {

namespace {

std::map<std::string, std::string> properties(const pa_proplist* list) {
    std::map<std::string, std::string> result;
    void* state = nullptr;
    while (const char* key = pa_proplist_iterate(list, &state)) {
        if (const char* value = pa_proplist_gets(list, key)) result[key] = value;
    }
    return result;
}

const char* text(const char* value) {
    return value ? value : "";
}

}  // namespace

// Every list reply of a refresh: one item, the end of the list, or a failure.
template <typename Info, typename Step>
void PulseAudioHardware::listReply(pa_context* context, const Info* info, int endOfList,
                                   void* userdata, Step step) {
    auto* self = static_cast<PulseAudioHardware*>(userdata);
    if (context != self->context_ || !self->refresh_.inFlight) return;
    if (endOfList == 0) {
        if (info) step(self->refresh_.facts, *info);
        return;
    }
    if (endOfList < 0) self->refresh_.failed = true;
    self->finishRefreshStep();
}

// A refresh reads everything in one round (server, sinks, sources, clients, both kinds of
// streams) and commits the result as one state, so listeners never see half an update.
// Events arriving meanwhile are folded into one more round.
void PulseAudioHardware::requestRefresh() {
    if (!context_ || pa_context_get_state(context_) != PA_CONTEXT_READY) return;
    Refresh& refresh = refresh_;
    if (refresh.inFlight) {
        refresh.again = true;
        return;
    }
    refresh = Refresh{};
    refresh.inFlight = true;
    refresh.pending = 6;

    auto issue = [&](pa_operation* operation) {
        if (operation) {
            pa_operation_unref(operation);
        } else {
            refresh.failed = true;
            finishRefreshStep();
        }
    };
    issue(pa_context_get_server_info(
        context_,
        [](pa_context* context, const pa_server_info* info, void* userdata) {
            auto* self = static_cast<PulseAudioHardware*>(userdata);
            if (context != self->context_ || !self->refresh_.inFlight) return;
            if (info) {
                self->refresh_.facts.defaultSinkName = text(info->default_sink_name);
                self->refresh_.facts.defaultSourceName = text(info->default_source_name);
            } else {
                self->refresh_.failed = true;
            }
            self->finishRefreshStep();
        },
        this));
    issue(pa_context_get_sink_info_list(
        context_,
        [](pa_context* context, const pa_sink_info* info, int endOfList, void* userdata) {
            listReply(context, info, endOfList, userdata,
                      [](PulseAudioServerFacts& facts, const pa_sink_info& sink) {
                          facts.sinks.push_back(
                              {sink.index, text(sink.name), text(sink.description),
                               sink.sample_spec.rate, sink.sample_spec.channels,
                               PulseAudioServerFacts::invalidIndex, properties(sink.proplist)});
                      });
        },
        this));
    issue(pa_context_get_source_info_list(
        context_,
        [](pa_context* context, const pa_source_info* info, int endOfList, void* userdata) {
            listReply(context, info, endOfList, userdata,
                      [](PulseAudioServerFacts& facts, const pa_source_info& source) {
                          facts.sources.push_back(
                              {source.index, text(source.name), text(source.description),
                               source.sample_spec.rate, source.sample_spec.channels,
                               source.monitor_of_sink, properties(source.proplist)});
                      });
        },
        this));
    issue(pa_context_get_client_info_list(
        context_,
        [](pa_context* context, const pa_client_info* info, int endOfList, void* userdata) {
            listReply(context, info, endOfList, userdata,
                      [](PulseAudioServerFacts& facts, const pa_client_info& client) {
                          facts.clients.push_back(
                              {client.index, text(client.name), properties(client.proplist)});
                      });
        },
        this));
    issue(pa_context_get_sink_input_info_list(
        context_,
        [](pa_context* context, const pa_sink_input_info* info, int endOfList, void* userdata) {
            listReply(context, info, endOfList, userdata,
                      [](PulseAudioServerFacts& facts, const pa_sink_input_info& input) {
                          facts.playbackStreams.push_back(
                              {input.index, input.client, input.sink, input.corked != 0});
                      });
        },
        this));
    issue(pa_context_get_source_output_info_list(
        context_,
        [](pa_context* context, const pa_source_output_info* info, int endOfList, void* userdata) {
            listReply(context, info, endOfList, userdata,
                      [](PulseAudioServerFacts& facts, const pa_source_output_info& output) {
                          facts.recordingStreams.push_back(
                              {output.index, output.client, output.source, output.corked != 0});
                      });
        },
        this));
}

// The replies of one round are answered one after another while other clients change the
// server, so a round can straddle a change: the server info from before an unload and the
// sink list from after it name a default that no longer exists. Such a round, or one during
// which an event arrived, is read again (a few times at most, so that a busy server still
// gets its state committed).
void PulseAudioHardware::finishRefreshStep() {
    Refresh& refresh = refresh_;
    if (--refresh.pending > 0) return;
    refresh.inFlight = false;
    if (refresh.failed) {
        if (refresh.again) requestRefresh();
        return;
    }
    // A round that names a missing default is surely torn and is read again for longer
    // than one that merely saw an event.
    const bool retry =
        (refresh.again && refresh.retries < maximumRefreshRetries) ||
        (!isConsistent(refresh.facts) && refresh.retries < maximumTornRefreshRetries);
    if (retry) {
        const int retries = refresh.retries + 1;
        requestRefresh();
        refresh_.retries = retries;
        return;
    }
    const bool again = refresh.again;
    commit(PulseAudioServerState::make(refresh.facts, currentState()));
    if (again) requestRefresh();
}

bool PulseAudioHardware::isConsistent(const PulseAudioServerFacts& facts) {
    auto names = [](const std::vector<PulseAudioServerFacts::Device>& devices,
                    const std::string& name) {
        if (name.empty()) return true;
        for (const auto& device : devices) {
            if (device.name == name) return true;
        }
        return false;
    };
    return names(facts.sinks, facts.defaultSinkName) &&
           names(facts.sources, facts.defaultSourceName);
}

}  // namespace talmeric
