#include "TalmericPlatform/SoundServer.hpp"

#include <algorithm>

namespace talmeric {

namespace {

template <typename Info>
const Info* findByID(const std::vector<Info>& infos, ServerObjectID id) noexcept {
    const auto found =
        std::find_if(infos.begin(), infos.end(), [id](const Info& info) { return info.id == id; });
    return found == infos.end() ? nullptr : &*found;
}

}  // namespace

const SourceInfo* ServerSnapshot::source(ServerObjectID id) const noexcept {
    return findByID(sources, id);
}

const SinkInfo* ServerSnapshot::sink(ServerObjectID id) const noexcept {
    return findByID(sinks, id);
}

}  // namespace talmeric
