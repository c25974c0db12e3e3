// The JSON form of a microphone-activity journal line.
#include <nlohmann/json.hpp>

#include "TalmericCapture/Activity/MicActivityJournal.hpp"

namespace talmeric {

namespace {

using OrderedJson = nlohmann::ordered_json;

template <typename Value>
OrderedJson orNull(const std::optional<Value>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace

std::string MicActivityJournal::Event::jsonLine() const {
    OrderedJson object = OrderedJson::object();
    object["event"] = event;
    object["ts"] = ts;
    object["objectID"] = orNull(objectID);
    object["pid"] = orNull(pid);
    object["bundleID"] = orNull(bundleID);
    object["isRunningInput"] = orNull(isRunningInput);
    object["inputDevices"] = orNull(inputDevices);
    object["pollMs"] = orNull(pollMs);
    object["error"] = orNull(error);
    if (windowPolls) object["windowPolls"] = *windowPolls;
    if (medianPollMs) object["medianPollMs"] = *medianPollMs;
    if (maxPollMs) object["maxPollMs"] = *maxPollMs;
    if (errorPolls) object["errorPolls"] = *errorPolls;

    std::string text;
    try {
        text = object.dump();
    } catch (const OrderedJson::type_error&) {
        // The library refuses text that is not UTF-8 (error 316); nothing else can fail here.
        throw JournalError::invalidUTF8();
    }
    // A slash only occurs inside strings, so escaping every one leaves the rest untouched.
    std::string line;
    line.reserve(text.size() + 8);
    for (const char character : text) {
        if (character == '/') line.push_back('\\');
        line.push_back(character);
    }
    return line;
}

}  // namespace talmeric
