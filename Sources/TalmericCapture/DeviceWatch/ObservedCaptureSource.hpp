#pragma once

#include <concepts>
#include <memory>
#include <utility>

#include "TalmericCapture/Vocabulary/CaptureDiagnostics.hpp"
#include "TalmericCapture/Vocabulary/CaptureSource.hpp"
#include "TalmericCapture/Vocabulary/SystemCaptureDiagnostics.hpp"

namespace talmeric {

// A capture source as the device-watch session observes it: the `CaptureSource`, and the
// diagnostics its type offers, taken from that type where the source is made. A source whose
// type offers none (a test's plain substitute) has none. A plain value; copies share the
// source, and the diagnostics point into it.
class ObservedCaptureSource {
  public:
    ObservedCaptureSource() noexcept = default;
    template <std::derived_from<CaptureSource> Source>
    ObservedCaptureSource(std::shared_ptr<Source> source) noexcept
        : diagnostics_(facet<CaptureDiagnostics>(source.get())),
          systemDiagnostics_(facet<SystemCaptureDiagnostics>(source.get())),
          source_(std::move(source)) {}

    const std::shared_ptr<CaptureSource>& shared() const noexcept { return source_; }
    // The source's format and voice processing; null when its type tells neither.
    CaptureDiagnostics* diagnostics() const noexcept { return diagnostics_; }
    // A system-audio source's rates; null for any other.
    SystemCaptureDiagnostics* systemDiagnostics() const noexcept { return systemDiagnostics_; }

  private:
    template <typename Facet, typename Source>
    static Facet* facet(Source* source) noexcept {
        if constexpr (std::derived_from<Source, Facet>) {
            return source;
        } else {
            return nullptr;
        }
    }

    // Point into `*source_`; declared first so that they are taken before it is moved in.
    CaptureDiagnostics* diagnostics_ = nullptr;
    SystemCaptureDiagnostics* systemDiagnostics_ = nullptr;
    std::shared_ptr<CaptureSource> source_;
};

}  // namespace talmeric
