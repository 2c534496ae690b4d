// The pool runs every task of a job once, and returns only when all have run, over jobs back to
// back that want different numbers of helpers: a helper must take the job it was counted in, not
// one before or after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <vector>

#include "imaging/schedules/thread_pool.hpp"

namespace {

using imaging::schedules::parallel_for;

TEST(ThreadPool, EveryTaskOfEveryJobRunsOnceBeforeTheJobReturns) {
    const int cores = imaging::schedules::usable_cores();
    std::vector<std::atomic<int>> runs(64);
    for (int job = 0; job < 20000; ++job) {
        // Few helpers after many and many after few, small jobs and large.
        const int tasks = 1 + (job * 7) % 40, threads = 1 + (job * 5) % (cores + 1);
        for (int t = 0; t < tasks; ++t) runs[static_cast<std::size_t>(t)].store(0, std::memory_order_relaxed);
        std::atomic<int> widest_worker{0};
        parallel_for(tasks, threads, [&](int task, int worker) {
            runs[static_cast<std::size_t>(task)].fetch_add(1, std::memory_order_relaxed);
            int seen = widest_worker.load();
            while (worker > seen && !widest_worker.compare_exchange_weak(seen, worker)) {
            }
        });
        for (int t = 0; t < tasks; ++t)
            ASSERT_EQ(runs[static_cast<std::size_t>(t)].load(), 1) << "job " << job << " task " << t;
        ASSERT_LT(widest_worker.load(), std::min({threads, tasks, cores})) << "job " << job;
    }
}

TEST(ThreadPool, TheFirstExceptionOfAJobIsRethrownAndTheNextJobRuns) {
    EXPECT_THROW(parallel_for(16, 4, [](int task, int) {
                     if (task == 5) throw std::runtime_error("task 5");
                 }),
                 std::runtime_error);
    std::atomic<int> ran{0};
    parallel_for(16, 4, [&](int, int) { ++ran; });
    EXPECT_EQ(ran.load(), 16);
}

}  // namespace
