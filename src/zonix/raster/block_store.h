#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zonix/geometry/grid.h"
#include "zonix/raster/raster.h"
#include "zonix/raster/raster_source.h"
#include "zonix/raster/value_types.h"
#include "zonix/raster/window_raster.h"

namespace zonix {

// One decoded block (tile or strip) of a raster: its cells, row-major in memory, with their
// validity mask when the raster has one.
using Block = variant_over_t<SharedRaster>;

// Decoded blocks of rasters, kept within a budget of bytes, least recently used out first, so
// that many reads of small windows cost a copy or nothing each instead of a decode. Safe to use
// from several threads at once. A block that a reader holds stays alive after the store drops it.
class BlockStore {
public:
    // A block: the number its raster is kept under, and its row and column among the raster's
    // blocks.
    struct Key {
        std::uint64_t raster;
        std::size_t row;
        std::size_t col;
        bool operator==(const Key& o) const { return raster == o.raster && row == o.row && col == o.col; }
    };

    explicit BlockStore(std::size_t budget) : budget_(budget) {}

    BlockStore(const BlockStore&) = delete;
    BlockStore& operator=(const BlockStore&) = delete;

    // The block under key, now the most recently used; nullopt when it is not kept.
    std::optional<Block> get(const Key& key);

    // Whether a block is kept under key; changes nothing.
    bool holds(const Key& key) const;

    // Announces that the block under key is being read ahead: until it is put, or given up
    // (give_up), a get_or_wait() for it waits instead of answering at once.
    void expect(const Key& key);
    // No block expected any longer.
    void give_up();

    // get(), but for a block expected and not yet put, waits for it up to `patience` (nullopt
    // after that, or when it is given up).
    std::optional<Block> get_or_wait(const Key& key, std::chrono::milliseconds patience);

    // Keeps `block`, of `bytes` bytes, under key, dropping the least recently used blocks until it
    // fits; a block larger than the whole budget is not kept. Replaces a block kept under key.
    void put(const Key& key, Block block, std::size_t bytes);

    std::size_t budget() const { return budget_; }
    std::size_t used() const;
    // The bytes of the blocks kept that no get() has asked for yet: those read ahead of need.
    std::size_t unread() const;
    void clear();

private:
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            std::size_t h = std::hash<std::uint64_t>()(k.raster);
            h = h * 1000003u ^ std::hash<std::size_t>()(k.row);
            return h * 1000003u ^ std::hash<std::size_t>()(k.col);
        }
    };
    struct Entry {
        Key key;
        Block block;
        std::size_t bytes;
        bool unread;
    };

    const std::size_t budget_;
    mutable std::mutex mutex_;
    std::size_t used_ = 0;
    std::size_t unread_ = 0;
    std::unordered_set<Key, KeyHash> expected_;
    std::condition_variable arrived_;
    // Most recently used first.
    std::list<Entry> order_;
    std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_;
};

// How a raster of rows x cols cells is cut into blocks, and the number its blocks are kept under.
struct BlockLayoutOf {
    std::uint64_t raster;
    std::size_t rows;
    std::size_t cols;
    std::size_t block_rows;
    std::size_t block_cols;
};

// The cells of the raster's window of `window.rows() x window.cols()` cells from (row0, col0),
// on the grid `window`, from its blocks in `store`: a window of the one block it lies in, read in
// place, or a copy of the pieces of the blocks it spans (with their masks). The cells are those
// the raster's own reads give; `nodata`, when set, is put in force. Null when a block it needs is
// not kept (nothing is read then); a window without cells needs none.
template <typename T>
std::unique_ptr<AbstractRaster<T>> window_from_blocks(BlockStore& store, const BlockLayoutOf& layout,
                                                      const Grid<bounded_extent>& window, std::size_t row0,
                                                      std::size_t col0, std::optional<T> nodata) {
    std::unique_ptr<AbstractRaster<T>> out;
    const std::size_t rows = window.rows();
    const std::size_t cols = window.cols();
    if (rows == 0 || cols == 0) {
        out = std::make_unique<Raster<T>>(window);
    } else {
        const std::size_t br0 = row0 / layout.block_rows;
        const std::size_t br1 = (row0 + rows - 1) / layout.block_rows;
        const std::size_t bc0 = col0 / layout.block_cols;
        const std::size_t bc1 = (col0 + cols - 1) / layout.block_cols;
        const auto block_at = [&](std::size_t r, std::size_t c) -> SharedRaster<T> {
            std::optional<Block> b =
                store.get_or_wait(BlockStore::Key{layout.raster, r, c}, std::chrono::milliseconds(200));
            if (!b) return nullptr;
            return std::get<SharedRaster<T>>(*b);
        };
        if (br0 == br1 && bc0 == bc1) {
            SharedRaster<T> block = block_at(br0, bc0);
            if (!block) return nullptr;
            out = std::make_unique<WindowRaster<T>>(std::move(block), window, row0 - br0 * layout.block_rows,
                                                    col0 - bc0 * layout.block_cols);
        } else {
            std::vector<SharedRaster<T>> blocks;
            for (std::size_t r = br0; r <= br1; ++r) {
                for (std::size_t c = bc0; c <= bc1; ++c) {
                    blocks.push_back(block_at(r, c));
                    if (!blocks.back()) return nullptr;
                }
            }
            const bool masked = blocks.front()->mask() != nullptr;
            Matrix<T> cells(rows, cols);
            Matrix<std::int8_t> valid(masked ? rows : 0, masked ? cols : 0);
            std::size_t k = 0;
            for (std::size_t r = br0; r <= br1; ++r) {
                const std::size_t top = std::max(row0, r * layout.block_rows);
                const std::size_t bottom = std::min(row0 + rows, (r + 1) * layout.block_rows);
                for (std::size_t c = bc0; c <= bc1; ++c, ++k) {
                    const AbstractRaster<T>& block = *blocks[k];
                    const std::size_t left = std::max(col0, c * layout.block_cols);
                    const std::size_t right = std::min(col0 + cols, (c + 1) * layout.block_cols);
                    const T* src = block.contiguous_cells();
                    const std::size_t pitch = block.contiguous_pitch();
                    const AbstractRaster<std::int8_t>* mask = block.mask();
                    for (std::size_t i = top; i < bottom; ++i) {
                        const std::size_t bi = i - r * layout.block_rows;
                        const std::size_t bj = left - c * layout.block_cols;
                        std::copy(src + bi * pitch + bj, src + bi * pitch + bj + (right - left),
                                  &cells(i - row0, left - col0));
                        if (!masked) continue;
                        const std::int8_t* m = mask->contiguous_cells() + bi * mask->contiguous_pitch() + bj;
                        std::copy(m, m + (right - left), &valid(i - row0, left - col0));
                    }
                }
            }
            auto raster = std::make_unique<Raster<T>>(window, std::move(cells));
            if (masked) raster->set_mask(std::make_unique<Raster<std::int8_t>>(window, std::move(valid)));
            out = std::move(raster);
        }
    }
    if (nodata) out->set_nodata(*nodata);
    return out;
}

}  // namespace zonix
