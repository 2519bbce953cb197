#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zonix {

// A fixed set of threads that run batches of tasks: start() queues a batch (a count and a task)
// and returns at once; the threads take its indices in order, and those of the next batch as
// soon as the last index of one is taken, so that no thread waits for a batch's slowest task;
// wait() returns when every task of the batches started so far has run. The threads are made
// once, by the constructor, and joined by the destructor; no thread is made per task. The
// caller's thread runs no task, so that it can prepare the next batch meanwhile.
class WorkerPool {
public:
    // task(index, worker): index in [0, count), worker in [0, size()), the same worker never
    // running two tasks at once, so per-worker state needs no lock.
    using Task = std::function<void(std::size_t index, std::size_t worker)>;

    // Throws std::invalid_argument for 0 threads, std::system_error when a thread cannot start.
    explicit WorkerPool(std::size_t threads);
    // Waits for the batches started, then joins the threads.
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t size() const { return threads_.size(); }

    // Queues task for every index of [0, count) and returns the batch's number. The task must not
    // throw: it keeps its own failures.
    std::size_t start(std::size_t count, Task task);

    // Blocks until every task of batch `batch` and of the batches before it has run. `tick`, when
    // given, is called on the caller's thread about every `period` while it waits; an exception it
    // throws leaves wait() (the batches go on).
    void wait(std::size_t batch, const std::function<void()>& tick = {},
              std::chrono::milliseconds period = std::chrono::milliseconds(100));

    // Waits for every batch started so far.
    void wait(const std::function<void()>& tick = {},
              std::chrono::milliseconds period = std::chrono::milliseconds(100));

    // Runs `call` on the thread that waits for the pool whose task the current thread runs, and
    // returns once it has run there, rethrowing what it threw; on the current thread when it runs
    // no task of a pool. For work that belongs to the caller's thread: calls into Python, whose
    // thread-local state (settings of the libraries it calls, such as rasterio's environment) is
    // the caller's, and which the interpreter lock serialises anyway. A call waits while the
    // caller's thread is busy with anything but wait().
    static void run_on_caller(const std::function<void()>& call);

private:
    // Its indices are taken and counted without the mutex, which a thread takes only to find a
    // batch and when it finishes one's last task.
    struct Batch {
        Batch(std::size_t number_, Task task_, std::size_t count_)
            : number(number_), task(std::move(task_)), count(count_) {}
        const std::size_t number;
        const Task task;
        const std::size_t count;
        std::atomic<std::size_t> next{0};
        std::atomic<std::size_t> finished{0};
    };

    struct Call {
        const std::function<void()>* call;
        std::exception_ptr error;
        bool done = false;
    };

    void work(std::size_t worker);
    // Runs the calls queued by run_on_caller; under the mutex, which it releases while a call runs.
    void serve(std::unique_lock<std::mutex>& lock);
    // Whether batch `batch` and those before it are done; under the mutex.
    bool done(std::size_t batch) const;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    // The batches not yet finished, oldest first; shared, so that a thread running a task of a
    // batch keeps it while a newer one is queued.
    std::deque<std::shared_ptr<Batch>> batches_;
    std::size_t started_ = 0;
    std::deque<Call*> calls_;
    std::condition_variable called_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace zonix
