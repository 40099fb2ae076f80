#pragma once
// Makes std::expected available to clang 16 over libstdc++ 12. That library gates <expected>
// on __cpp_concepts >= 202002L, which clang 16 does not report although it implements the
// conditionally trivial special members <expected> relies on. Raising the value for this one
// header leaves every other header's view of the compiler unchanged. GCC builds skip this.
// The fuzz build force-includes this file ahead of every translation unit.

#include <version>

#if defined(__clang__) && defined(__GLIBCXX__) && !defined(__cpp_lib_expected) && __cpp_concepts < 202002L
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wbuiltin-macro-redefined"
#pragma push_macro("__cpp_concepts")
#undef __cpp_concepts
#define __cpp_concepts 202002L
#include <expected>
#pragma pop_macro("__cpp_concepts")
#pragma clang diagnostic pop
#else
#include <expected>
#endif
