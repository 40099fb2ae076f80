#pragma once
// What assistive technology and UI automation see of the painted node list: a list whose items
// are its rows, named by their identifiers (OVRA_NODE_AUTO, OVRA_NODE_<tag>), described by their
// name and latency, and marked selected while they carry the blue bar.
namespace brenlow::shell::screens::connect {

// Installs the accessibility factory for the node list (once per process).
void installNodeListAccessibility();

}  // namespace brenlow::shell::screens::connect
