/*
 * Small helpers for benchmark programs: they choose the quick or full run, reduce repeated
 * measurements to one value and print the outcome as a line a script can parse.
 */
#include "support/Summary.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vantrel::bench {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // With four values this is index 2, the third smallest.
  return values[values.size() / 2];
}

bool quickMode(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--quick") == 0) return true;
  const char* environment = std::getenv("VANTREL_BENCH_QUICK");
  return environment != nullptr && std::strcmp(environment, "1") == 0;
}

void summary(const std::string& name, const std::string& figure, const std::string& anchor,
             double ratio, const std::string& target, bool met) {
  std::printf("SUMMARY|%s|%s|%s|%.2f|%s|%s\n", name.c_str(), figure.c_str(), anchor.c_str(), ratio,
              target.c_str(), met ? "met" : "not met");
  std::fflush(stdout);
}

std::string format(const char* pattern, ...) {
  // vsnprintf cuts longer text to 255 characters and still ends it with a null.
  char buffer[256];
  va_list arguments;
  va_start(arguments, pattern);
  std::vsnprintf(buffer, sizeof buffer, pattern, arguments);
  va_end(arguments);
  return buffer;
}

}  // namespace vantrel::bench
