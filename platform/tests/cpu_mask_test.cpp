/*
 * Checks how `cpu_mask_text` turns one flag per CPU into hexadecimal text, in comma-separated
 * groups of 32 bits with the highest group first and no leading zeros.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../linux/cpu_mask.hpp"

namespace platform {
namespace {

std::vector<bool> cpus_of(std::initializer_list<int> set, std::size_t size = 64) {
    std::vector<bool> cpus(size, false);
    for (int c : set)
        cpus[static_cast<std::size_t>(c)] = true;
    return cpus;
}

TEST(CpuMask, KernelBitmapText) {
    std::vector<bool> two_to_fourteen(15, false);
    for (int c = 2; c <= 14; ++c)
        two_to_fourteen[static_cast<std::size_t>(c)] = true;
    // CPU 100 is bit 4 of group 3 (3 * 32 + 4), hence "10" followed by three groups of zeros.
    const struct {
        std::vector<bool> cpus;
        std::string text;
    } cases[] = {
        {{}, "0"},
        {cpus_of({}), "0"},
        {cpus_of({0}), "1"},
        {two_to_fourteen, "7ffc"},
        {cpus_of({31}), "80000000"},
        {cpus_of({32}), "1,00000000"},
        {cpus_of({0, 33, 63}), "80000002,00000001"},
        {cpus_of({1}, 1024), "2"},
        {cpus_of({100}, 1024), "10,00000000,00000000,00000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cpu_mask_text(c.cpus), c.text);
}

}  // namespace
}  // namespace platform
