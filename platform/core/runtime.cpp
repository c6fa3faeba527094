/*
 * Runs posted work on two detached worker threads that share one queue, or on a new detached
 * thread when the caller marks the work as blocking. Destroying the Runtime only sets stopping and
 * wakes the workers; they finish the queued work and then exit.
 */
#include "lumivora/platform/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace lumivora::platform {

namespace {
constexpr int task_workers = 2;
}

struct Runtime::Pool {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
};

Runtime::Runtime() : pool_(std::make_shared<Pool>()) {
    for (int i = 0; i < task_workers; ++i) {
        // Workers hold the pool, so it outlives the Runtime while they drain.
        std::thread([pool = pool_] {
            for (;;) {
                std::function<void()> work;
                {
                    std::unique_lock lock(pool->mutex);
                    pool->ready.wait(lock, [&] { return pool->stopping || !pool->queue.empty(); });
                    // An empty queue can only be seen here once stopping is set, so workers drain
                    // every queued task before they exit.
                    if (pool->queue.empty()) return;
                    work = std::move(pool->queue.front());
                    pool->queue.pop_front();
                }
                work();
            }
        }).detach();
    }
}

Runtime::~Runtime() {
    {
        std::lock_guard lock(pool_->mutex);
        pool_->stopping = true;
    }
    pool_->ready.notify_all();
}

void Runtime::post(std::function<void()> work, bool blocking) {
    if (blocking) {
        // Blocking work gets its own thread, so it cannot tie up either of the two pool workers.
        std::thread(std::move(work)).detach();
        return;
    }
    {
        std::lock_guard lock(pool_->mutex);
        pool_->queue.push_back(std::move(work));
    }
    pool_->ready.notify_one();
}

}  // namespace lumivora::platform
