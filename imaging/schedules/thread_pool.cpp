// The pool's threads spin for a moment after a job, then sleep; a forked child starts with a
// pool of its own.
#include "imaging/schedules/thread_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace imaging::schedules {

namespace {

// How long a thread watches for work before it sleeps. The detector runs a few jobs back to back,
// and waking a sleeping thread (an interrupt to an idle core, in a virtual machine a trip through
// the host) takes longer than a small picture's whole job.
constexpr auto spin_time = std::chrono::microseconds(200);

template <typename Ready>
bool spin_until(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + spin_time;
    for (int round = 0;; ++round) {
        for (int i = 0; i < 32; ++i) {
            if (ready()) return true;
            __builtin_ia32_pause();
        }
        if (round % 8 == 7) {
            if (std::chrono::steady_clock::now() >= until) return ready();
            sched_yield();  // a core shared with other work goes to it
        }
    }
}

class Pool {
public:
    // Serves one job at a time; returns false, having run nothing, when busy with another.
    bool run(int tasks, int threads, const std::function<void(int, int)>& body) {
        std::unique_lock<std::mutex> serving(serve_, std::try_to_lock);
        if (!serving.owns_lock()) return false;
        const int helpers = std::min(threads, tasks) - 1;
        {
            std::lock_guard<std::mutex> lock(state_);
            while (static_cast<int>(workers_.size()) < helpers) {
                const int id = static_cast<int>(workers_.size()) + 1;
                const std::uint64_t now = job_.load(std::memory_order_relaxed) >> job_shift;
                workers_.push_back(new std::thread([this, id, now] { serve(id, now); }));
            }
            body_ = &body;
            tasks_ = tasks;
            next_.store(0, std::memory_order_relaxed);
            running_.store(helpers, std::memory_order_relaxed);
            error_ = nullptr;
            const std::uint64_t generation = (job_.load(std::memory_order_relaxed) >> job_shift) + 1;
            job_.store(generation << job_shift | static_cast<std::uint64_t>(helpers), std::memory_order_release);
        }
        wake_.notify_all();
        work(0);
        auto done = [this] { return running_.load(std::memory_order_acquire) == 0; };
        if (!spin_until(done)) {
            std::unique_lock<std::mutex> lock(state_);
            finished_.wait(lock, done);
        }
        body_ = nullptr;
        if (error_) std::rethrow_exception(error_);
        return true;
    }

private:
    // `seen`: the generation of the last job before this thread's first, which is the next one.
    void serve(int id, std::uint64_t seen) {
        for (;;) {
            // A job is read whole, its generation with the helpers it wants, and its fields were
            // stored before it: a helper it wants is counted in running_, so the job lasts until
            // this helper is done with it.
            std::uint64_t job = 0;
            auto ready = [&] {
                job = job_.load(std::memory_order_acquire);
                return (job >> job_shift) != seen && static_cast<std::uint64_t>(id) <= (job & helpers_mask);
            };
            if (!spin_until(ready)) {
                std::unique_lock<std::mutex> lock(state_);
                wake_.wait(lock, ready);
            }
            seen = job >> job_shift;
            work(id);
            if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                // Under the lock, so that a caller between its test and its wait sees the notice.
                std::lock_guard<std::mutex> lock(state_);
                finished_.notify_one();
            }
        }
    }

    void work(int worker) {
        for (int task; (task = next_.fetch_add(1, std::memory_order_relaxed)) < tasks_;) {
            try {
                (*body_)(task, worker);
            } catch (...) {
                std::lock_guard<std::mutex> lock(state_);
                if (!error_) error_ = std::current_exception();
            }
        }
    }

    std::mutex serve_;
    std::mutex state_;
    std::condition_variable wake_, finished_;
    std::vector<std::thread*> workers_;  // detached by never being joined: they live with the process
    const std::function<void(int, int)>* body_ = nullptr;
    int tasks_ = 0;
    std::atomic<int> next_{0};
    std::atomic<int> running_{0};
    // The job's generation, and below it the number of helpers it wants.
    static constexpr int job_shift = 32;
    static constexpr std::uint64_t helpers_mask = (std::uint64_t{1} << job_shift) - 1;
    std::atomic<std::uint64_t> job_{0};
    std::exception_ptr error_;
};

Pool* pool = nullptr;
std::once_flag pool_made;

// The child of a fork has only the thread that forked: the parent's pool, its threads gone and
// its locks in any state, is left as it is, and the child makes its own.
void forget_pool_in_child() { pool = new Pool; }

Pool& the_pool() {
    std::call_once(pool_made, [] {
        pool = new Pool;
        pthread_atfork(nullptr, nullptr, forget_pool_in_child);
    });
    return *pool;
}

}  // namespace

void parallel_for(int tasks, int threads, const std::function<void(int, int)>& body) {
    if (tasks <= 0) return;
    // More threads than processors would only take turns.
    threads = std::min(threads, usable_cores());
    if (threads > 1 && tasks > 1 && the_pool().run(tasks, threads, body)) return;
    for (int task = 0; task < tasks; ++task) body(task, 0);
}

int usable_cores() {
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) return std::max(1, CPU_COUNT(&mask));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace imaging::schedules
