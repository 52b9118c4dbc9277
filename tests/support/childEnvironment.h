#pragma once

// What the tests and the benchmarks hand the programs they start; header only, so
// that benchmarks take it without the tests' libraries.

#include <string>
#include <vector>

namespace pelno::test {

// current (a null-terminated list, as environ) with the given "NAME=value" entries
// in place of those of the same name. An entry without '=' names nothing to
// replace: it is added as it is.
inline std::vector<std::string> ChildEnvironment(char const* const* current, std::vector<std::string> const& given) {
  std::vector<std::string> entries;
  for (; *current != nullptr; ++current) {
    std::string entry = *current;
    bool replaced = false;
    for (auto const& own : given) {
      auto const equals = own.find('=');
      replaced |= equals != std::string::npos && entry.compare(0, equals + 1, own, 0, equals + 1) == 0;
    }
    if (!replaced) entries.push_back(std::move(entry));
  }
  entries.insert(entries.end(), given.begin(), given.end());
  return entries;
}

}  // namespace pelno::test
