#include "zonix/processing/worker_pool.h"

#include <stdexcept>
#include <utility>

namespace zonix {

WorkerPool::WorkerPool(std::size_t threads) {
    if (threads == 0) throw std::invalid_argument("A worker pool needs at least one thread.");
    threads_.reserve(threads);
    try {
        for (std::size_t w = 0; w < threads; ++w) threads_.emplace_back([this, w] { work(w); });
    } catch (...) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
        throw;
    }
}

WorkerPool::~WorkerPool() {
    // A batch still running (its caller failed before waiting) is finished first: its tasks use
    // state that the caller releases after this.
    wait();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void WorkerPool::start(std::size_t count, Task task) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        task_ = std::move(task);
        count_ = count;
        next_ = 0;
        finished_ = 0;
        ++batch_;
    }
    wake_.notify_all();
}

void WorkerPool::wait(const std::function<void()>& tick, std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (finished_ < count_) {
        if (!tick) {
            done_.wait(lock, [this] { return finished_ >= count_; });
            break;
        }
        if (done_.wait_for(lock, period, [this] { return finished_ >= count_; })) break;
        lock.unlock();
        tick();
        lock.lock();
    }
    // The task may hold resources of the caller's: it goes with the batch.
    task_ = nullptr;
    count_ = 0;
}

void WorkerPool::work(std::size_t worker) {
    std::size_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || (batch_ != seen && next_ < count_); });
        if (stopping_) return;
        while (next_ < count_) {
            const std::size_t index = next_++;
            lock.unlock();
            task_(index, worker);
            lock.lock();
            if (++finished_ == count_) done_.notify_all();
        }
        seen = batch_;
    }
}

}  // namespace zonix
