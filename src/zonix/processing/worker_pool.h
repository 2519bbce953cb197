#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zonix {

// A fixed set of threads that run the tasks of one batch at a time: start() hands them a count
// and a task, each thread takes the next index until none is left, and wait() returns when all
// have run. The threads are made once, by the constructor, and joined by the destructor; no
// thread is made per task. The caller's thread runs no task, so that it can prepare the next
// batch meanwhile.
class WorkerPool {
public:
    // task(index, worker): index in [0, count), worker in [0, size()), the same worker never
    // running two tasks at once, so per-worker state needs no lock.
    using Task = std::function<void(std::size_t index, std::size_t worker)>;

    // Throws std::invalid_argument for 0 threads, std::system_error when a thread cannot start.
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t size() const { return threads_.size(); }

    // Runs task for every index of [0, count) on the threads and returns at once. The task must
    // not throw: it keeps its own failures. The previous batch must have been waited for.
    void start(std::size_t count, Task task);

    // Blocks until every task of the batch has run; at once when none was started. `tick`, when
    // given, is called on the caller's thread about every `period` while it waits.
    void wait(const std::function<void()>& tick = {},
              std::chrono::milliseconds period = std::chrono::milliseconds(100));

private:
    void work(std::size_t worker);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    Task task_;
    std::size_t count_ = 0;
    std::size_t next_ = 0;
    std::size_t finished_ = 0;
    // Counts the batches, so that a thread never runs the same batch twice.
    std::size_t batch_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace zonix
