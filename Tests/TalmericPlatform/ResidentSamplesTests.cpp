#include "TalmericPlatform/ResidentSamples.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace talmeric {
namespace {

// Which pages of `samples` the kernel has mapped in.
std::vector<bool> residentPages(const ResidentSamples& samples) {
    const auto pageSize = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t bytes = samples.size() * sizeof(float);
    std::vector<unsigned char> map((bytes + pageSize - 1) / pageSize);
    EXPECT_EQ(mincore(const_cast<float*>(samples.data()), bytes, map.data()), 0);
    std::vector<bool> resident;
    for (const unsigned char page : map) resident.push_back((page & 1) != 0);
    return resident;
}

TEST(ResidentSamples, MapsInOnlyTheMarkedRangesAndReadsAsZeros) {
    const auto floatsPerPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / sizeof(float);
    ResidentSamples samples(16 * floatsPerPage);
    EXPECT_EQ(residentPages(samples), std::vector<bool>(16, false));

    // A range from the middle of page 2 to the middle of page 4, and the first sample of 9.
    samples.makeResident(2 * floatsPerPage + 7, 2 * floatsPerPage);
    samples.makeResident(9 * floatsPerPage, 1);
    std::vector<bool> expected(16, false);
    expected[2] = expected[3] = expected[4] = expected[9] = true;
    EXPECT_EQ(residentPages(samples), expected);

    // A range past the end is cut at the end; an empty one maps nothing.
    samples.makeResident(15 * floatsPerPage, 5 * floatsPerPage);
    samples.makeResident(20 * floatsPerPage, 1);
    expected[15] = true;
    EXPECT_EQ(residentPages(samples), expected);

    EXPECT_TRUE(std::all_of(samples.data(), samples.data() + samples.size(),
                            [](float sample) { return sample == 0.0f; }));
}

}  // namespace
}  // namespace talmeric
