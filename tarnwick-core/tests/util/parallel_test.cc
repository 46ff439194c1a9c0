/*
 * Checks that a queue of zero, one or four threads finishes its tasks before its destructor
 * returns.
 */
#include "util/parallel.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace tarnwick {
namespace {

TEST(TaskQueue, RunsEveryTaskOnceAndEachResultIsSeenAfterTheQueueEnds) {
  for (size_t threads : {size_t{0}, size_t{1}, size_t{4}}) {
    SCOPED_TRACE(threads);
    std::vector<int> runs(500, 0);
    std::vector<size_t> results(runs.size(), 0);
    {
      TaskQueue queue(threads);
      for (size_t i = 0; i < runs.size(); ++i) {
        // Each task writes only its own two slots, so the plain vectors need no lock.
        queue.push([&, i] {
          ++runs[i];
          size_t sum = 0;
          for (size_t k = 0; k <= i; ++k) sum += k;
          results[i] = sum;
        });
      }
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i], 1) << i;
      // For i = 4: 0+1+2+3+4 = 10 = 4 * 5 / 2.
      EXPECT_EQ(results[i], i * (i + 1) / 2) << i;
    }
  }
}

}  // namespace
}  // namespace tarnwick
