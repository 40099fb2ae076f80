#pragma once
// Bytes from the network as UTF-8 text: every invalid sequence becomes U+FFFD.

#include <string>
#include <string_view>

namespace tessel {

// Each maximal invalid subpart is replaced by one U+FFFD, as the Unicode standard recommends.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tessel
