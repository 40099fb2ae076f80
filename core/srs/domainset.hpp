#pragma once
// Matching a domain name against a DomainSet. Sets from MRS files use wildcard labels ('*' is
// one name label, '+' everything below), sets from SRS files marker labels (0x0D the node and
// everything below, 0x0A a domain boundary).

#include <string>
#include <string_view>

#include "srs/trie.hpp"

namespace tessel::srs {

// Never fails: a lookup reads only inside the set's arrays. On x86-64 processors with fast
// popcount and bit-deposit instructions the walk uses them.
bool domain_lookup(const DomainSet& set, std::string_view name);

// The same answers without processor-specific instructions.
bool domain_lookup_portable(const DomainSet& set, std::string_view name);

// Lower-cases a UTF-8 name: ASCII, and the Latin, Greek, Cyrillic, Armenian and full-width
// letters that have a simple lower-case form. Bytes that are not valid UTF-8 are kept.
std::string unicode_lower(std::string_view name);

}  // namespace tessel::srs
