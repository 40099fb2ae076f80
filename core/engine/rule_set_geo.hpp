#pragma once
// The geosite and geoip sets of a rule-set store, as the router's rules consult them.

#include <memory>

#include "engine/rule.hpp"
#include "srs/rule_set_store.hpp"

namespace tessel::engine {

// Each answer takes the store's read lock for its one lookup, so a store whose sets are
// replaced meanwhile answers from the new sets. The store must outlive every router built
// with the result.
std::shared_ptr<const GeoLookup> rule_set_geo(const srs::RuleSetStore& store);

}  // namespace tessel::engine
