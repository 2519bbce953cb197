/*
 * Keeps decoded blocks in a list ordered by last use, with a hash index of list iterators and byte
 * totals, all under one mutex. A reader ahead calls expect and later put or give_up; get_or_wait
 * sleeps while the key is expected, then looks it up. put evicts from the back of the list until
 * the new block fits.
 */
#include "zonix/raster/block_store.h"

namespace zonix {

std::optional<Block> BlockStore::get(const Key& key) { return get_or_wait(key, std::chrono::milliseconds(0)); }

void BlockStore::expect(const Key& key) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (index_.count(key) == 0) expected_.insert(key);
}

void BlockStore::give_up() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        expected_.clear();
    }
    arrived_.notify_all();
}

std::optional<Block> BlockStore::get_or_wait(const Key& key, std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (patience.count() > 0 && expected_.count(key) > 0) {
        arrived_.wait_for(lock, patience, [&] { return expected_.count(key) == 0; });
    }
    const auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    // Splicing relinks the node without moving the entry, so the iterators in index_ stay valid.
    order_.splice(order_.begin(), order_, it->second);
    if (it->second->unread) {
        it->second->unread = false;
        unread_ -= it->second->bytes;
    }
    return it->second->block;
}

bool BlockStore::holds(const Key& key) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return index_.count(key) > 0;
}

void BlockStore::put(const Key& key, Block block, std::size_t bytes) {
    // Released outside the lock: a dropped block may be the last reference to its cells.
    std::list<Entry> dropped;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = index_.find(key);
        if (it != index_.end()) {
            used_ -= it->second->bytes;
            if (it->second->unread) unread_ -= it->second->bytes;
            dropped.splice(dropped.end(), order_, it->second);
            index_.erase(it);
        }
        // A refused block still ends the expectation, or its readers would sleep for their whole
        // patience. A block kept earlier under this key is already gone.
        if (bytes > budget_) {
            expected_.erase(key);
            arrived_.notify_all();
            return;
        }
        // With a budget of 100 and 90 used, a block of 30 evicts until at most 70 are used.
        while (used_ + bytes > budget_ && !order_.empty()) {
            used_ -= order_.back().bytes;
            if (order_.back().unread) unread_ -= order_.back().bytes;
            index_.erase(order_.back().key);
            dropped.splice(dropped.end(), order_, std::prev(order_.end()));
        }
        expected_.erase(key);
        arrived_.notify_all();
        order_.push_front(Entry{key, std::move(block), bytes, true});
        index_[key] = order_.begin();
        used_ += bytes;
        unread_ += bytes;
    }
}

std::size_t BlockStore::used() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return used_;
}

std::size_t BlockStore::unread() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return unread_;
}

void BlockStore::clear() {
    // Declared before the lock so that it is destroyed after the unlock, freeing the cells outside
    // the mutex.
    std::list<Entry> dropped;
    const std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(order_);
    index_.clear();
    expected_.clear();
    used_ = 0;
    unread_ = 0;
    arrived_.notify_all();
}

}  // namespace zonix
