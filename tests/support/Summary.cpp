/*
 * Turns paired benchmark timings into the one-line rows of the closing table. Rounds are collected
 * first, their ratios are reduced to a median, and that median is held against the target.
 * Measured and unmeasured rows leave through the same printing helper, so the column order is kept
 * in one place.
 */
#include "support/Summary.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vantrel::bench {

namespace {

void row(const std::string& name, const std::string& figure, const std::string& anchor,
         const std::string& ratio, const std::string& spread, const std::string& target,
         const char* result) {
  std::printf("SUMMARY|%s|%s|%s|%s|%s|%s|%s\n", name.c_str(), figure.c_str(), anchor.c_str(),
              ratio.c_str(), spread.c_str(), target.c_str(), result);
  // Flushed per row, so that a piped row is out at once and is not lost if the process later dies.
  std::fflush(stdout);
}

}  // namespace

// Taken by value, so sorting leaves the caller's round order alone. Four values give index 2, the
// third smallest; five give index 2 as well, the true middle.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool quickMode(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--quick") == 0) return true;
  const char* environment = std::getenv("VANTREL_BENCH_QUICK");
  return environment != nullptr && std::strcmp(environment, "1") == 0;
}

// The three vectors grow together, so one index means the same round in each of them.
void PairedRounds::add(double figure, double anchor) {
  figures_.push_back(figure);
  anchors_.push_back(anchor);
  ratios_.push_back(figure / anchor);
}

std::string PairedRounds::spread() const {
  if (ratios_.empty()) return "-";
  const auto [low, high] = std::minmax_element(ratios_.begin(), ratios_.end());
  return format("%.2f-%.2f in %zu", *low, *high, ratios_.size());
}

std::string PairedRounds::each() const {
  std::string text;
  for (const double ratio : ratios_) text += format(" %.2f", ratio);
  return text;
}

bool Target::met(double ratio) const {
  switch (kind) {
    case Kind::AtMost:
      return ratio <= bound;
    case Kind::Below:
      return ratio < bound;
    case Kind::AtLeast:
      return ratio >= bound;
  }
  return false;
}

std::string Target::text() const {
  // The relations here must stay in step with the comparisons in met(), or a row would show a
  // bound it was not judged by.
  const char* relation = kind == Kind::AtMost ? "<=" : kind == Kind::Below ? "<" : ">=";
  return format("%s %g", relation, bound);
}

void summary(const std::string& name, const std::string& figure, const std::string& anchor,
             const PairedRounds& rounds, const Target& target) {
  // Checked before anything else because ratio() takes a median, which needs at least one value.
  if (rounds.rounds() == 0) {
    notMeasured(name, "no round ran", target);
    return;
  }
  row(name, figure, anchor, format("%.2f", rounds.ratio()), rounds.spread(), target.text(),
      target.met(rounds.ratio()) ? "met" : "not met");
}

void notMeasured(const std::string& name, const std::string& why, const Target& target) {
  row(name, why, "-", "-", "-", target.text(), "not measured");
}

void summary(const std::string& name, const std::string& figure, const std::string& anchor,
             double ratio, const std::string& target, bool met) {
  row(name, figure, anchor, format("%.2f", ratio), "-", target, met ? "met" : "not met");
}

std::string format(const char* pattern, ...) {
  char buffer[256];
  va_list arguments;
  va_start(arguments, pattern);
  // The size passed bounds the write: text beyond 255 characters is cut, and the terminator still
  // fits.
  std::vsnprintf(buffer, sizeof buffer, pattern, arguments);
  va_end(arguments);
  return buffer;
}

}  // namespace vantrel::bench
