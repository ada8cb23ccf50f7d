#pragma once

#include <string>
#include <vector>

namespace vantrel::bench {

// True when the benchmark was started with --quick or with
// VANTREL_BENCH_QUICK=1: fewer rounds, the same sizes and the same figures.
bool quickMode(int argc, char** argv);

// The middle value of `values` (the upper one of an even count); `values`
// must not be empty.
double median(std::vector<double> values);

// A measure and its anchor timed side by side, round after round, in
// alternating order so that a drift of the machine's load (two cores shared
// with builds) favours neither. The row's ratio is the median of the
// rounds' own ratios: a round where the machine was busy slows both sides
// of it, and one odd round cannot decide the figure.
class PairedRounds {
 public:
  void add(double figure, double anchor);

  // Runs `rounds` rounds of `figure()` and `anchor()`, each returning its
  // measure (a time, a rate, a size), the figure first in even rounds.
  template <class Figure, class Anchor>
  static PairedRounds alternate(int rounds, Figure&& figure, Anchor&& anchor) {
    PairedRounds paired;
    paired.alternateMore(rounds, figure, anchor);
    return paired;
  }

  // Adds `rounds` more rounds made as alternate() makes them: for a measure
  // whose rounds come from several sessions.
  template <class Figure, class Anchor>
  void alternateMore(int rounds, Figure&& figure, Anchor&& anchor) {
    for (int round = 0; round < rounds; ++round) {
      if (round % 2 == 0) {
        const double ours = figure();
        add(ours, anchor());
      } else {
        const double theirs = anchor();
        add(figure(), theirs);
      }
    }
  }

  int rounds() const { return static_cast<int>(ratios_.size()); }
  double figure() const { return median(figures_); }
  double anchor() const { return median(anchors_); }
  double ratio() const { return median(ratios_); }
  const std::vector<double>& ratios() const { return ratios_; }
  // The lowest and highest of the rounds' ratios and the count, as
  // "0.81-0.95 in 5": how far a single round strays from the median.
  std::string spread() const;
  // Every round's ratio, as " 0.81 0.84 0.95", for the benchmark's own lines.
  std::string each() const;

 private:
  std::vector<double> figures_;
  std::vector<double> anchors_;
  std::vector<double> ratios_;
};

// The least of `batches` calls of `measure()`: one side of a round that
// takes milliseconds, where a single wait for a core (two cores shared with
// builds) would add as much as the work measured. The fastest batch is the
// one that waited least.
template <class Measure>
double fastestOf(int batches, Measure&& measure) {
  double fastest = measure();
  for (int batch = 1; batch < batches; ++batch) {
    const double next = measure();
    if (next < fastest) fastest = next;
  }
  return fastest;
}

// The bound a row's ratio is held to.
struct Target {
  enum class Kind { AtMost, Below, AtLeast };
  Kind kind;
  double bound;

  bool met(double ratio) const;
  std::string text() const;
};
inline Target atMost(double bound) { return {Target::Kind::AtMost, bound}; }
inline Target below(double bound) { return {Target::Kind::Below, bound}; }
inline Target atLeast(double bound) { return {Target::Kind::AtLeast, bound}; }

// One row of scripts/bench.sh's closing table, printed as a line of its own:
//   SUMMARY|name|figure|anchor|ratio|spread|target|met, not met or not measured
// `figure` and `anchor` are short texts with their units (the medians of
// the rounds); the ratio and its spread come from `rounds`.
void summary(const std::string& name, const std::string& figure, const std::string& anchor,
             const PairedRounds& rounds, const Target& target);

// A row whose anchor could not run, or that a run of this kind cannot
// measure steadily: it says why, and is never counted as met.
void notMeasured(const std::string& name, const std::string& why, const Target& target);

// A row held to a fixed bound instead of an anchor (a figure with no
// spread of rounds behind it).
void summary(const std::string& name, const std::string& figure, const std::string& anchor,
             double ratio, const std::string& target, bool met);

// printf-style formatting into a std::string, for the figure texts.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vantrel::bench
