#pragma once

// The one line per figure that scripts/bench.sh collects:
//
//   BENCH name=programming.throughput value=702.3 unit=messages/s floor=741.0 ratio=0.948
//
// name, value and unit always; floor (what the figure is compared with) and
// ratio (value / floor, or floor / value for a time) where there is one, then
// any details as further key=value pairs. Everything else a benchmark prints
// is for people and goes to standard error.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace velorin::bench {

struct Line {
  Line(std::string lineName, double figure, std::string lineUnit)
      : name(std::move(lineName)), value(figure), unit(std::move(lineUnit)) {}

  std::string name;
  double value = 0;
  std::string unit;
  std::vector<std::pair<std::string, double>> extra;  // floor, ratio, details

  Line& with(std::string key, double figure) {
    extra.emplace_back(std::move(key), figure);
    return *this;
  }

  void print() const {
    std::printf("BENCH name=%s value=%.6g unit=%s", name.c_str(), value, unit.c_str());
    for (const auto& [key, figure] : extra) std::printf(" %s=%.6g", key.c_str(), figure);
    std::printf("\n");
    std::fflush(stdout);
  }
};

}  // namespace velorin::bench
