/*
 * Adapts a rule-set store to the GeoLookup interface by passing each question on, keeping no
 * answer of its own.
 */
#include "engine/rule_set_geo.hpp"

namespace tessel::engine {
namespace {

class StoreGeo final : public GeoLookup {
  public:
    explicit StoreGeo(const srs::RuleSetStore& store) : store_(store) {}
    bool geosite_contains(std::string_view domain) const override { return store_.geosite_contains(domain); }
    bool geoip_contains(std::uint32_t address) const override { return store_.geoip_contains(address); }
    bool geoip_loaded() const override { return store_.geoip_loaded(); }

  private:
    // Not a share in ownership: a router holding this object does not keep the store alive.
    const srs::RuleSetStore& store_;
};

}  // namespace

std::shared_ptr<const GeoLookup> rule_set_geo(const srs::RuleSetStore& store) {
    return std::make_shared<const StoreGeo>(store);
}

}  // namespace tessel::engine
