#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace volmarin::testing {

// The lines a restore gives for the lines its --check gave, one for one:
// what would be created or overwritten is restored, what would fail fails,
// each line's name and reason kept.
template <typename String>
std::vector<String> RestoreLinesFor(const std::vector<String>& check) {
  const auto text = [](std::string_view ascii) { return String(ascii.begin(), ascii.end()); };
  static const std::pair<String, String> kForetold[] = {
      {text("Would create: "), text("Restored: ")},
      {text("Would overwrite: "), text("Restored: ")},
      {text("Would fail: "), text("Failed: ")}};
  std::vector<String> restore;
  for (const String& line : check) {
    for (const auto& [would, did] : kForetold) {
      if (line.starts_with(would)) restore.push_back(did + line.substr(would.size()));
    }
  }
  return restore;
}

}  // namespace volmarin::testing
