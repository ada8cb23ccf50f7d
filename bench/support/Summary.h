#pragma once

#include <string>
#include <vector>

namespace vantrel::bench {

// True when the benchmark was started with --quick or with
// VANTREL_BENCH_QUICK=1: smaller sizes and fewer rounds, the same figures.
bool quickMode(int argc, char** argv);

// One row of scripts/bench.sh's closing table, printed as a line of its own:
//   SUMMARY|name|figure|anchor|ratio|target|met or not met
// `figure` and `anchor` are short texts with their units; `target` says the
// bound the ratio (or the figure) is held to.
void summary(const std::string& name, const std::string& figure, const std::string& anchor,
             double ratio, const std::string& target, bool met);

// The middle value of `values` (the upper one of an even count); `values`
// must not be empty.
double median(std::vector<double> values);

// printf-style formatting into a std::string, for the figure texts.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vantrel::bench
