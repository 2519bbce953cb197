#pragma once

#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace zonix {

// A hash map from numbers to small trivially copyable values, kept flat in one array of slots:
// open addressing with linear probing over a power-of-two number of slots, grown by doubling
// (one allocation) so that at most half of them are used. Per-entry allocations and node
// chasing are what made the standard map slow for tables of many distinct cell values.
//
// Keys compare with ==. For floating-point keys +0 and -0 are one key, stored as +0; NaN must
// never be inserted (it equals nothing, so it could not be found again), and looking it up finds
// nothing. The hash depends only on the key's bits, so the order of iteration (the order of the
// slots) follows from the keys and the order they were inserted in, on every platform.
//
// A reference to a value stays valid until the next insertion of a new key. Move-only; a
// moved-from map is empty.
template <typename K, typename V>
class FlatMap {
    static_assert(std::is_arithmetic_v<K> && sizeof(K) <= 8, "keys are numbers of at most 64 bits");
    static_assert(std::is_trivially_copyable_v<V>, "slots are moved by copying");

public:
    // One slot; iteration yields only used ones.
    class Entry {
    public:
        K key{};

    private:
        friend class FlatMap;
        bool used_ = false;  // before value: it fills padding after a narrow key

    public:
        V value{};
    };

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = const Entry*;
        using reference = const Entry&;

        const Entry& operator*() const { return *at_; }
        const Entry* operator->() const { return at_; }
        const_iterator& operator++() {
            at_ = skip_unused(at_ + 1, end_);
            return *this;
        }
        bool operator==(const const_iterator& o) const { return at_ == o.at_; }
        bool operator!=(const const_iterator& o) const { return at_ != o.at_; }

    private:
        friend class FlatMap;
        const_iterator(const Entry* at, const Entry* end) : at_(skip_unused(at, end)), end_(end) {}

        const Entry* at_;
        const Entry* end_;
    };

    FlatMap() = default;
    FlatMap(FlatMap&& o) noexcept
        : slots_(std::move(o.slots_)), capacity_(std::exchange(o.capacity_, 0)), size_(std::exchange(o.size_, 0)) {}
    FlatMap& operator=(FlatMap&& o) noexcept {
        slots_ = std::move(o.slots_);
        capacity_ = std::exchange(o.capacity_, 0);
        size_ = std::exchange(o.size_, 0);
        return *this;
    }

    // The value of key, inserted value-initialised when absent. Inserting may grow the table,
    // which invalidates references to values; if growing fails the map is unchanged.
    V& operator[](K key) {
        key = normalized(key);
        if constexpr (std::is_floating_point_v<K>) assert(!std::isnan(key) && "NaN is never a key");
        if (capacity_ != 0) {
            std::size_t i = home(key);
            while (slots_[i].used_) {
                if (slots_[i].key == key) return slots_[i].value;
                i = (i + 1) & (capacity_ - 1);
            }
            if (2 * (size_ + 1) <= capacity_) return occupy(i, key);
        }
        grow();
        return occupy(free_slot(key), key);
    }

    // The value of key, or null when it is absent.
    const V* find(K key) const {
        if (capacity_ == 0) return nullptr;
        key = normalized(key);
        for (std::size_t i = home(key); slots_[i].used_; i = (i + 1) & (capacity_ - 1)) {
            if (slots_[i].key == key) return &slots_[i].value;
        }
        return nullptr;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    const_iterator begin() const { return const_iterator(slots_.get(), slots_.get() + capacity_); }
    const_iterator end() const { return const_iterator(slots_.get() + capacity_, slots_.get() + capacity_); }

private:
    static constexpr std::size_t initial_capacity = 16;

    static const Entry* skip_unused(const Entry* at, const Entry* end) {
        while (at != end && !at->used_) ++at;
        return at;
    }

    static K normalized(K key) {
        if constexpr (std::is_floating_point_v<K>) {
            return key == K(0) ? K(0) : key;
        } else {
            return key;
        }
    }

    // A 64-bit mix of the key's bits (the finaliser of MurmurHash3), so that keys differing in
    // any bits spread over the low bits that pick the slot.
    static std::uint64_t hash(K key) {
        std::uint64_t x;
        if constexpr (std::is_floating_point_v<K>) {
            using Bits = std::conditional_t<sizeof(K) == 4, std::uint32_t, std::uint64_t>;
            static_assert(sizeof(Bits) == sizeof(K), "float and double are 32 and 64 bits");
            Bits bits;
            std::memcpy(&bits, &key, sizeof key);
            x = bits;
        } else if constexpr (std::is_signed_v<K>) {
            x = static_cast<std::uint64_t>(static_cast<std::int64_t>(key));
        } else {
            x = static_cast<std::uint64_t>(key);
        }
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        x ^= x >> 33;
        return x;
    }

    std::size_t home(K key) const { return static_cast<std::size_t>(hash(key)) & (capacity_ - 1); }

    // The first unused slot of key's probe sequence; the key must be absent.
    std::size_t free_slot(K key) const {
        std::size_t i = home(key);
        while (slots_[i].used_) i = (i + 1) & (capacity_ - 1);
        return i;
    }

    V& occupy(std::size_t i, K key) {
        Entry& e = slots_[i];
        e.key = key;
        e.used_ = true;
        ++size_;
        return e.value;
    }

    // Doubles the slots and places every entry anew. Only the allocation can fail, before
    // anything has changed.
    void grow() {
        if (capacity_ > std::numeric_limits<std::size_t>::max() / 2 / sizeof(Entry)) {
            throw std::length_error("FlatMap is too large.");
        }
        const std::size_t capacity = capacity_ == 0 ? initial_capacity : 2 * capacity_;
        std::unique_ptr<Entry[]> old = std::exchange(slots_, std::make_unique<Entry[]>(capacity));
        const std::size_t old_capacity = std::exchange(capacity_, capacity);
        for (std::size_t k = 0; k < old_capacity; ++k) {
            if (old[k].used_) slots_[free_slot(old[k].key)] = old[k];
        }
    }

    std::unique_ptr<Entry[]> slots_;
    std::size_t capacity_ = 0;  // 0 or a power of two
    std::size_t size_ = 0;
};

}  // namespace zonix
