#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillon/run.hpp"

namespace {

// Index of the check that ends the program for this sequence of connection counts, or -1.
int exitCheck(const std::vector<int>& counts) {
  quillon::Watchdog w;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (w.check(counts[i])) return static_cast<int>(i);
  }
  return -1;
}

TEST(Watchdog, EndsAtTheFourthEmptyCheckOnlyAfterAPageWasSeen) {
  struct Case {
    const char* name;
    std::vector<int> counts;
    int exitAt;
  };
  const std::vector<Case> cases = {
      {"no page ever", std::vector<int>(50, 0), -1},
      {"page closed", {1, 0, 0, 0, 0}, 4},
      {"three empty checks are not enough", {1, 1, 0, 0, 0}, -1},
      {"page connects late", {0, 0, 0, 2, 1, 0, 0, 0, 0, 0}, 8},
      {"reload within the grace time", {1, 0, 0, 0, 1, 0, 0, 0, 0}, 8},
      {"a second page stays open", {2, 1, 1, 1, 1, 1, 1}, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(exitCheck(c.counts), c.exitAt) << c.name;
}

}  // namespace
