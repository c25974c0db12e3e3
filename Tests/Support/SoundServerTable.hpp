#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Support/PulseAudioServer.hpp"

namespace talmeric::testing {

// End-to-end tests that run once on each sound server a desktop may have: PulseAudio, and
// PipeWire behind its PulseAudio front end. A fixture derives from SoundServerTest, makes its
// server with `onThisServer(configuration)` and writes its tests with TEST_P; one line after
// them puts the suite in the table:
//
//     TALMERIC_ON_BOTH_SOUND_SERVERS(RecoveryEndToEnd);
//
// The tests are named after the server ("OnBothServers/RecoveryEndToEnd.Test/PipeWire"), so
// that a run can take one server's half (ctest -R '/PipeWire$').
class SoundServerTest : public ::testing::TestWithParam<PulseAudioServer::Implementation> {
  protected:
    // `configuration` on the server of this run of the test.
    PulseAudioServer::Configuration onThisServer(
        PulseAudioServer::Configuration configuration) const {
        configuration.implementation = GetParam();
        return configuration;
    }
};

inline std::string soundServerTestName(
    const ::testing::TestParamInfo<PulseAudioServer::Implementation>& info) {
    return PulseAudioServer::name(info.param);
}

}  // namespace talmeric::testing

#define TALMERIC_ON_BOTH_SOUND_SERVERS(suite)                                                \
    INSTANTIATE_TEST_SUITE_P(                                                                \
        OnBothServers, suite,                                                                \
        ::testing::Values(::talmeric::testing::PulseAudioServer::Implementation::pulseAudio, \
                          ::talmeric::testing::PulseAudioServer::Implementation::pipeWire),  \
        ::talmeric::testing::soundServerTestName)
