#pragma once
// The asynchronous runtime: detached tasks and blocking work off the main
// thread. Workers are detached: the process may end while a task still waits
// (the start-up update check sleeps, a dialog waits for its answer).

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace lumivora::platform {

template <class T>
class JoinHandle {
public:
    explicit JoinHandle(std::future<T> future) : future_(std::move(future)) {}
    T join() { return future_.get(); }  // blocks; never call on the main thread
    bool valid() const { return future_.valid(); }

private:
    std::future<T> future_;
};

class Runtime {
public:
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // A task: short work, queued to a small fixed pool of workers.
    template <class F>
    auto spawn(F fn) -> JoinHandle<std::invoke_result_t<F>> {
        return submit(std::move(fn), false);
    }
    // Blocking work (a dialog, a sleep, a download) gets a thread of its own
    // so that it never starves the tasks.
    template <class F>
    auto spawn_blocking(F fn) -> JoinHandle<std::invoke_result_t<F>> {
        return submit(std::move(fn), true);
    }

private:
    template <class F>
    auto submit(F fn, bool blocking) -> JoinHandle<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto future = task->get_future();
        post([task] { (*task)(); }, blocking);
        return JoinHandle<R>(std::move(future));
    }
    void post(std::function<void()> work, bool blocking);

    struct Pool;
    std::shared_ptr<Pool> pool_;
};

}  // namespace lumivora::platform
