// The pool's threads spin for a moment after a job, then sleep; a call does not wait for the ones
// that wake too late to help; a forked child starts with a pool of its own.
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

// One call's tasks. It lives in the caller's frame, and a helper reaches it only while attached
// to it (Pool::entry_), which the caller waits for before it returns.
struct Job {
    const std::function<void(int, int)>& body;
    const int tasks;
    std::atomic<int> next{0};
    std::atomic<int> done{0};
};

class Pool {
public:
    // Serves one job at a time; returns false, having run nothing, when busy with another. The
    // caller takes tasks from the first; helpers join as they wake, and the job ends when its
    // tasks are done, whether every helper came or not.
    bool run(int tasks, int threads, const std::function<void(int, int)>& body) {
        std::unique_lock<std::mutex> serving(serve_, std::try_to_lock);
        if (!serving.owns_lock()) return false;
        const int helpers = std::min(threads, tasks) - 1;
        Job job{body, tasks};
        {
            std::lock_guard<std::mutex> lock(state_);
            while (static_cast<int>(workers_.size()) < helpers) {
                const int id = static_cast<int>(workers_.size()) + 1;
                const std::uint64_t now = wanted_.load(std::memory_order_relaxed) >> 32;
                workers_.push_back(new std::thread([this, id, now] { serve(id, now); }));
            }
            error_ = nullptr;
            generation_ = (generation_ + 1) & generation_mask;
            job_.store(&job, std::memory_order_relaxed);
            entry_.store(generation_ << 32 | open, std::memory_order_release);
            wanted_.store(generation_ << 32 | static_cast<std::uint64_t>(helpers), std::memory_order_release);
        }
        wake_.notify_all();
        work(job, 0);
        wait_until([&] { return job.done.load(std::memory_order_acquire) == tasks; });
        // Closed, no helper attaches any more; those attached have no task left and leave.
        entry_.fetch_and(~open, std::memory_order_acq_rel);
        wait_until([&] { return (entry_.load(std::memory_order_acquire) & attached) == 0; });
        std::lock_guard<std::mutex> lock(state_);
        job_.store(nullptr, std::memory_order_relaxed);
        if (error_) std::rethrow_exception(error_);
        return true;
    }

private:
    // The word of entry_: the job's generation, whether it is open, the helpers attached to it.
    static constexpr std::uint64_t generation_mask = 0xffffffffu;
    static constexpr std::uint64_t open = std::uint64_t{1} << 31;
    static constexpr std::uint64_t attached = open - 1;

    template <typename Ready>
    void wait_until(Ready ready) {
        if (spin_until(ready)) return;
        std::unique_lock<std::mutex> lock(state_);
        finished_.wait(lock, ready);
    }

    // Under the lock, so that a caller between its test and its wait sees the notice.
    void tell_caller() {
        std::lock_guard<std::mutex> lock(state_);
        finished_.notify_one();
    }

    // `seen`: the generation of the last job before this thread's first.
    void serve(int id, std::uint64_t seen) {
        for (;;) {
            std::uint64_t wanted = 0;
            auto ready = [&] {
                wanted = wanted_.load(std::memory_order_acquire);
                return (wanted >> 32) != seen && static_cast<std::uint64_t>(id) <= (wanted & generation_mask);
            };
            if (!spin_until(ready)) {
                std::unique_lock<std::mutex> lock(state_);
                wake_.wait(lock, ready);
            }
            seen = wanted >> 32;
            Job* job = attach(seen);
            if (job == nullptr) continue;  // over before this thread woke
            work(*job, id);
            if ((entry_.fetch_sub(1, std::memory_order_acq_rel) & (open | attached)) == 1) tell_caller();
        }
    }

    // The job of `generation` with this thread attached, or nullptr when it has closed. No lock:
    // the job was set before its entry opened (the exchange reads that store), and it stays set
    // while a thread is attached. Helpers that wake together would otherwise queue on the lock.
    Job* attach(std::uint64_t generation) {
        std::uint64_t entry = entry_.load(std::memory_order_acquire);
        do {
            if ((entry >> 32) != generation || !(entry & open)) return nullptr;
        } while (!entry_.compare_exchange_weak(entry, entry + 1, std::memory_order_acq_rel, std::memory_order_acquire));
        return job_.load(std::memory_order_relaxed);
    }

    void work(Job& job, int worker) {
        for (int task; (task = job.next.fetch_add(1, std::memory_order_relaxed)) < job.tasks;) {
            try {
                job.body(task, worker);
            } catch (...) {
                std::lock_guard<std::mutex> lock(state_);
                if (!error_) error_ = std::current_exception();
            }
            if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == job.tasks && worker != 0) tell_caller();
        }
    }

    std::mutex serve_;
    std::mutex state_;
    std::condition_variable wake_, finished_;
    std::vector<std::thread*> workers_;  // detached by never being joined: they live with the process
    std::uint64_t generation_ = 0;       // of the last job, under state_
    std::atomic<Job*> job_{nullptr};     // set under state_ before entry_ opens
    std::atomic<std::uint64_t> entry_{0};
    // The last job's generation, and below it the number of helpers it wants.
    std::atomic<std::uint64_t> wanted_{0};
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
