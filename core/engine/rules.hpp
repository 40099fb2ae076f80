#pragma once
// Compiling configured rule definitions, the built-in rule lists, and assembling a Router's rule
// list in its fixed order: built-in prefix, the domestic ("cn") triple, subscription rules, extra
// rules, the rest of the base list, the catch-all.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "config/rule_def.hpp"
#include "engine/router.hpp"

namespace tessel::engine {

// One definition, or the reason it cannot be used.
std::expected<Rule, std::string> compile_rule(const config::RuleDef& def);

// Compiles every definition in order; a bad one is left out with a warning.
std::vector<Rule> parse_rules(const std::vector<config::RuleDef>& defs);

// Private and local addresses, and the hosts of a phone platform's private relay and captive
// portal check, all Direct.
std::vector<Rule> builtin_prefix_rules();
// DomainSuffix "cn", GeositeCn and GeoipCn, all Direct, then Match -> Proxy.
std::vector<Rule> default_base_rules();

// Copies the lists into a new Router with an empty decision cache. The final index is set only
// when the base list holds the cn triple and a Match -> Proxy catch-all.
std::shared_ptr<Router> build_router(const std::vector<Rule>& prefix, const std::vector<Rule>& subscription,
                                     const std::vector<Rule>& extra, const std::vector<Rule>& base,
                                     std::shared_ptr<const GeoLookup> geo);
std::shared_ptr<Router> default_router(std::shared_ptr<const GeoLookup> geo);

// `RuleDef { type: "...", value: "...", action: "...", network: None, port: Some(53) }`; equal
// lists give equal texts and different lists different ones.
std::string ruledef_debug_text(const config::RuleDef& def);
std::string ruledef_list_debug_text(const std::vector<config::RuleDef>& defs);

}  // namespace tessel::engine
