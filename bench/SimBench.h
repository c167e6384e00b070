#pragma once

// Helpers shared by the benchmarks that run against the pedal simulator.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "PedalConfig.h"

namespace velorin::bench {

// A simulated pedal from its command-line text ("type=Kesmet version=1.25
// ..."); a benchmark with a wrong pedal text cannot measure anything, so it
// ends there.
inline PedalSim::PedalConfig pedal(const std::string& text, int index) {
  PedalSim::PedalConfig config;
  std::string why;
  if (!PedalSim::parsePedal(text, index, config, why)) {
    std::fprintf(stderr, "%s: %s\n", text.c_str(), why.c_str());
    std::exit(1);
  }
  return config;
}

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace velorin::bench
