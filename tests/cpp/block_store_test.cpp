#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zonix/geometry/grid.h"
#include "zonix/raster/block_store.h"
#include "zonix/raster/raster.h"

namespace zonix {
namespace {

constexpr std::size_t rows = 10;
constexpr std::size_t cols = 7;
constexpr std::size_t block_rows = 4;
constexpr std::size_t block_cols = 3;

float cell(std::size_t r, std::size_t c) { return static_cast<float>(r * 100 + c); }
bool valid(std::size_t r, std::size_t c) { return (r * 7 + c) % 5 != 0; }

Grid<bounded_extent> grid_of(std::size_t r, std::size_t c) {
    return Grid<bounded_extent>(Box{0, 0, static_cast<double>(c), static_cast<double>(r)}, 1, 1);
}

// The blocks of the rows x cols raster, the last row and column of blocks cut short, each with
// its validity mask.
void fill(BlockStore& store, std::uint64_t raster) {
    for (std::size_t br = 0; br * block_rows < rows; ++br) {
        for (std::size_t bc = 0; bc * block_cols < cols; ++bc) {
            const std::size_t h = std::min(block_rows, rows - br * block_rows);
            const std::size_t w = std::min(block_cols, cols - bc * block_cols);
            Matrix<float> cells(h, w);
            Matrix<std::int8_t> validity(h, w);
            for (std::size_t i = 0; i < h; ++i) {
                for (std::size_t j = 0; j < w; ++j) {
                    cells(i, j) = cell(br * block_rows + i, bc * block_cols + j);
                    validity(i, j) = valid(br * block_rows + i, bc * block_cols + j) ? 1 : 0;
                }
            }
            auto block = std::make_shared<Raster<float>>(grid_of(h, w), std::move(cells));
            block->set_mask(std::make_unique<Raster<std::int8_t>>(grid_of(h, w), std::move(validity)));
            store.put(BlockStore::Key{raster, br, bc}, Block(SharedRaster<float>(std::move(block))), h * w * 5);
        }
    }
}

// Every window of the raster, inside one block or across several, reads the raster's own cells,
// validity and nodata value, in place or copied.
TEST(BlockStoreTest, WindowsOfTheBlocksAreTheRastersCells) {
    BlockStore store(1 << 20);
    fill(store, 7);
    const BlockLayoutOf layout{7, rows, cols, block_rows, block_cols};
    for (std::size_t r0 = 0; r0 < rows; ++r0) {
        for (std::size_t c0 = 0; c0 < cols; ++c0) {
            for (std::size_t h = 1; r0 + h <= rows; ++h) {
                for (std::size_t w = 1; c0 + w <= cols; ++w) {
                    const std::string where = "window at (" + std::to_string(r0) + ", " + std::to_string(c0) +
                                              ") of " + std::to_string(h) + " x " + std::to_string(w);
                    const auto window = window_from_blocks<float>(store, layout, grid_of(h, w), r0, c0, -1.0f);
                    ASSERT_TRUE(window) << where;
                    ASSERT_TRUE(window->has_nodata()) << where;
                    EXPECT_EQ(window->nodata(), -1.0f) << where;
                    for (std::size_t i = 0; i < h; ++i) {
                        for (std::size_t j = 0; j < w; ++j) {
                            float v = 0;
                            EXPECT_EQ(window->get_valid(i, j, v), valid(r0 + i, c0 + j)) << where;
                            EXPECT_EQ(v, cell(r0 + i, c0 + j)) << where;
                        }
                    }
                }
            }
        }
    }
    // A window without cells needs no block.
    EXPECT_TRUE(window_from_blocks<float>(store, BlockLayoutOf{99, rows, cols, block_rows, block_cols},
                                          Grid<bounded_extent>::make_empty(), 0, 0, std::nullopt));
}

TEST(BlockStoreTest, AMissingBlockReadsNothingAndTheOldestGoFirst) {
    const std::size_t block_bytes = block_rows * block_cols * 5;
    BlockStore store(3 * block_bytes);
    fill(store, 1);  // 9 blocks in a store of 3: the last three put stay
    EXPECT_LE(store.used(), store.budget());
    EXPECT_FALSE(store.holds(BlockStore::Key{1, 0, 0}));
    EXPECT_TRUE(store.holds(BlockStore::Key{1, 2, 2}));
    const BlockLayoutOf layout{1, rows, cols, block_rows, block_cols};
    EXPECT_FALSE(window_from_blocks<float>(store, layout, grid_of(2, 2), 0, 0, std::nullopt));
    EXPECT_TRUE(window_from_blocks<float>(store, layout, grid_of(2, 1), 8, 6, std::nullopt));

    // A block read keeps its cells after the store drops it; one read last is dropped last. The
    // blocks no get() asked for are the unread ones.
    const std::size_t unread = store.unread();
    const std::optional<Block> kept = store.get(BlockStore::Key{1, 2, 0});
    ASSERT_TRUE(kept);
    EXPECT_EQ(store.unread(), unread - 2 * 3 * 5);
    auto other = std::make_shared<Raster<float>>(grid_of(1, 1), Matrix<float>(1, 1));
    store.put(BlockStore::Key{2, 0, 0}, Block(SharedRaster<float>(std::move(other))), block_bytes);
    EXPECT_TRUE(store.holds(BlockStore::Key{1, 2, 0}));
    EXPECT_EQ(std::get<SharedRaster<float>>(*kept)->at(0, 0), cell(8, 0));
    store.clear();
    EXPECT_EQ(store.used(), 0u);
    EXPECT_EQ(std::get<SharedRaster<float>>(*kept)->at(1, 2), cell(9, 2));
}

}  // namespace
}  // namespace zonix
