#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <utility>

#include "TalmericCapture/Capture/MicrophoneSourceState.hpp"
#include "TalmericCapture/Capture/SystemTapIdentity.hpp"
#include "TalmericCapture/Vocabulary/CaptureSource.hpp"

namespace talmeric {

// A capture source as the recording controller holds it in a channel's slot: the
// `CaptureSource`, and what the source's type says about it beyond that, taken where the
// source is made: the platform microphone's state for the microphone's slot, the system
// tap's identity for the system tap's. A source whose type implements neither (a disabled
// channel, a test's substitute) has neither. A plain value; copies share the source.
class TypedCaptureSource {
  public:
    TypedCaptureSource() noexcept = default;
    TypedCaptureSource(std::nullptr_t) noexcept {}
    template <std::derived_from<CaptureSource> Source>
    TypedCaptureSource(std::shared_ptr<Source> source) noexcept
        : microphoneState_(facet<MicrophoneSourceState>(source.get())),
          tapIdentity_(facet<SystemTapIdentity>(source.get())),
          source_(std::move(source)) {}
    // A source whose facets are given apart from its type (null: none). Both must stay valid
    // as long as `source` lives.
    TypedCaptureSource(std::shared_ptr<CaptureSource> source,
                       const MicrophoneSourceState* microphoneState,
                       const SystemTapIdentity* tapIdentity) noexcept
        : microphoneState_(microphoneState),
          tapIdentity_(tapIdentity),
          source_(std::move(source)) {}

    // Moving leaves an empty source without facets behind.
    TypedCaptureSource(TypedCaptureSource&& other) noexcept
        : microphoneState_(std::exchange(other.microphoneState_, nullptr)),
          tapIdentity_(std::exchange(other.tapIdentity_, nullptr)),
          source_(std::move(other.source_)) {}
    TypedCaptureSource& operator=(TypedCaptureSource&& other) noexcept {
        microphoneState_ = std::exchange(other.microphoneState_, nullptr);
        tapIdentity_ = std::exchange(other.tapIdentity_, nullptr);
        source_ = std::move(other.source_);
        return *this;
    }
    TypedCaptureSource(const TypedCaptureSource&) = default;
    TypedCaptureSource& operator=(const TypedCaptureSource&) = default;

    CaptureSource* operator->() const noexcept { return source_.get(); }
    CaptureSource& operator*() const noexcept { return *source_; }
    explicit operator bool() const noexcept { return source_ != nullptr; }
    const std::shared_ptr<CaptureSource>& shared() const noexcept { return source_; }
    void reset() noexcept { *this = TypedCaptureSource(); }

    // What the platform microphone tells about its input and its teardown; null otherwise.
    const MicrophoneSourceState* microphoneState() const noexcept { return microphoneState_; }
    // Which devices the platform system tap opened; null otherwise.
    const SystemTapIdentity* tapIdentity() const noexcept { return tapIdentity_; }

  private:
    template <typename Facet, typename Source>
    static const Facet* facet(const Source* source) noexcept {
        if constexpr (std::derived_from<Source, Facet>) {
            return source;
        } else {
            return nullptr;
        }
    }

    // Point into `*source_`; declared first so that they are taken before it is moved in.
    const MicrophoneSourceState* microphoneState_ = nullptr;
    const SystemTapIdentity* tapIdentity_ = nullptr;
    std::shared_ptr<CaptureSource> source_;
};

}  // namespace talmeric
