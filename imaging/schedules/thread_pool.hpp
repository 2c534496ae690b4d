// A pool of native threads for the multi-core schedules.
#pragma once

#include <functional>

namespace imaging::schedules {

// Runs body(task, worker) once for every task in [0, tasks), on at most `threads` threads, and
// no more than usable_cores(): the caller's (worker 0) and pool threads (workers 1 ..). Tasks are
// handed out in order as threads become free. Returns when all are done; the first exception thrown by a task is rethrown.
// While the pool serves one caller, another runs its tasks alone, on its own thread.
void parallel_for(int tasks, int threads, const std::function<void(int task, int worker)>& body);

// The processors this process may run on: its affinity mask, fewer than the machine's in a
// container or a cpuset. What "all cores" means everywhere in quorvale.
int usable_cores();

}  // namespace imaging::schedules
