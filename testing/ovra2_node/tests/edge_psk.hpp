#pragma once

#include <string>

// The edge PSK, as hex, that the option and UDP tests start the node with.
inline const std::string kEdgePsk(64, 'a');
