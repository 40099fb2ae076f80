#pragma once
// CPU sets in the kernel's bitmap text: 32-bit hexadecimal words, the highest first, joined by
// commas ("7ffc" for CPUs 2 to 14, "1,00000000" for CPU 32).

#include <string>
#include <vector>

namespace platform {

// `cpus[i]` says whether CPU i is in the set.
std::string cpu_mask_text(const std::vector<bool>& cpus);

}  // namespace platform
