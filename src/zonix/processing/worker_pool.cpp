/*
 * Runs batches of indexed tasks on a fixed set of threads and lets a task hand work back to the
 * waiting thread. start queues a batch and wakes the workers; they take indices from its atomic
 * counter, and whoever finishes its last task removes it and wakes wait. Calls from run_on_caller
 * are served inside wait, so such a task blocks until someone waits. One mutex guards the queues
 * and the stop flag.
 */
#include "zonix/processing/worker_pool.h"

#include <stdexcept>
#include <utility>

namespace zonix {

WorkerPool::WorkerPool(std::size_t threads) {
    if (threads == 0) throw std::invalid_argument("A worker pool needs at least one thread.");
    threads_.reserve(threads);
    // When a later thread fails to start, the destructor will not run and destroying a joinable
    // thread would terminate the program, so those already started are stopped and joined here.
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
    // Batches still queued (their caller failed before waiting) are finished first: their tasks
    // use state that the caller releases after this.
    wait();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

std::size_t WorkerPool::start(std::size_t count, Task task) {
    std::size_t number = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Numbering and queueing share one lock, so batches_ stays sorted by number, as done()
        // needs. An empty batch gets a number but is not queued, since no last task would ever
        // remove it.
        number = ++started_;
        if (count > 0) batches_.push_back(std::make_shared<Batch>(number, std::move(task), count));
    }
    wake_.notify_all();
    return number;
}

// The front is the oldest unfinished batch. With 2 and 3 queued, batch 1 is done; if 3 finishes
// first, the front is still 2 and done(3) stays false.
bool WorkerPool::done(std::size_t batch) const { return batches_.empty() || batches_.front()->number > batch; }

void WorkerPool::wait(std::size_t batch, const std::function<void()>& tick, std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto next_tick = std::chrono::steady_clock::now() + period;
    for (;;) {
        serve(lock);
        if (done(batch)) return;
        const auto ready = [&] { return done(batch) || !calls_.empty(); };
        if (!tick) {
            finished_.wait(lock, ready);
            continue;
        }
        // The deadline is kept across early wake-ups, so being woken to serve a call does not
        // restart the period.
        if (finished_.wait_until(lock, next_tick, ready)) continue;
        next_tick = std::chrono::steady_clock::now() + period;
        lock.unlock();
        tick();
        lock.lock();
    }
}

void WorkerPool::serve(std::unique_lock<std::mutex>& lock) {
    while (!calls_.empty()) {
        Call* call = calls_.front();
        calls_.pop_front();
        lock.unlock();
        try {
            (*call->call)();
        } catch (...) {
            call->error = std::current_exception();
        }
        lock.lock();
        // Set under the mutex as the last access to the call: it lives on the stack of the worker
        // in run_on_caller, which may return once it sees this.
        call->done = true;
        called_.notify_all();
    }
}

namespace {

// The pool whose task this thread runs, if any.
thread_local WorkerPool* pool_of_thread = nullptr;

}  // namespace

void WorkerPool::run_on_caller(const std::function<void()>& call) {
    WorkerPool* pool = pool_of_thread;
    if (pool == nullptr) {
        call();
        return;
    }
    Call queued{&call, nullptr};
    {
        std::unique_lock<std::mutex> lock(pool->mutex_);
        pool->calls_.push_back(&queued);
        pool->finished_.notify_all();
        pool->called_.wait(lock, [&] { return queued.done; });
    }
    if (queued.error) std::rethrow_exception(queued.error);
}

void WorkerPool::wait(const std::function<void()>& tick, std::chrono::milliseconds period) {
    std::size_t last = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        last = started_;
    }
    wait(last, tick, period);
}

void WorkerPool::work(std::size_t worker) {
    pool_of_thread = this;
    for (;;) {
        // The oldest batch with an index left to take.
        std::shared_ptr<Batch> batch;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] {
                if (stopping_) return true;
                for (const auto& b : batches_) {
                    if (b->next.load() < b->count) {
                        batch = b;
                        return true;
                    }
                }
                return false;
            });
        }
        if (!batch) return;
        for (;;) {
            const std::size_t index = batch->next.fetch_add(1);
            if (index >= batch->count) break;
            batch->task(index, worker);
            // fetch_add returns the old count, so exactly one worker reaches the total: for 3
            // tasks the sums are 1, 2 and 3, and only the third goes on to remove the batch.
            if (batch->finished.fetch_add(1) + 1 < batch->count) continue;
            // The batch's last task: it leaves the queue, in whatever order batches finish.
            const std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = batches_.begin(); it != batches_.end(); ++it) {
                if (*it == batch) {
                    batches_.erase(it);
                    break;
                }
            }
            finished_.notify_all();
        }
    }
}

}  // namespace zonix
