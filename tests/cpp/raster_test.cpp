/*
 * Checks the storage, value-type dispatch, rasters and resampling views that the raster layer is
 * built on. Small rasters are written out by hand: cells go row by row into a matrix, which is
 * moved into a raster on a grid, and nodata values and masks are added before anything is read.
 * Views then map their own cells onto a source raster by whole-number shifts and factors, and
 * report cells beyond it as unusable. The closing test joins these parts: area-weighted totals
 * read through a view must equal those read from the source.
 */
#include "zonix/raster/raster.h"
#include "zonix/raster/raster_source.h"
#include "zonix/raster/value_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>
#include "test_support.h"

namespace zonix {
namespace {

using Bounded = Grid<bounded_extent>;


// A raster on `grid` whose cells are given row by row.
template <typename T>
Raster<T> make_raster(const Bounded& grid, const std::vector<T>& values) {
    // The loop below runs over the list, not the matrix, so a list must hold no more than rows *
    // cols values; after a shorter one the remaining cells stay zero.
    Matrix<T> m(grid.rows(), grid.cols());
    for (std::size_t k = 0; k < values.size(); ++k) m.data()[k] = values[k];
    return Raster<T>(grid, std::move(m));
}

// The mask comes in a unique_ptr because a raster takes ownership of its mask. A cell of 1 leaves
// the raster's cell usable, 0 hides it.
std::unique_ptr<Raster<std::int8_t>> make_mask(const Bounded& grid, const std::vector<std::int8_t>& values) {
    return std::make_unique<Raster<std::int8_t>>(make_raster(grid, values));
}

TEST(Matrix, StoresRowMajorAndStartsZeroed) {
    Matrix<float> m(2, 3);
    ASSERT_EQ(m.rows(), 2u);
    ASSERT_EQ(m.cols(), 3u);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(m.data()[k], 0.0f);
    m(1, 2) = 5;
    m(0, 1) = 7;
    // Element (r, c) lies at r * cols + c, so (1, 2) in three columns is element 5. Mixing up rows
    // and columns would give 2 * 2 + 1 = 5 for a 2-column layout too, which is why (0, 1) is
    // checked as well.
    EXPECT_EQ(m.data()[1 * 3 + 2], 5.0f);
    EXPECT_EQ(m.data()[0 * 3 + 1], 7.0f);

    // Storage released by a filled matrix is likely to be handed out again: it must be cleared.
    for (int k = 0; k < 4; ++k) {
        { const Matrix<double> dirty(8, 8, 3.0); }
        // The same element type and size as the matrix just destroyed, which makes reuse of its
        // memory likely; several rounds raise the chance further.
        const Matrix<double> fresh(8, 8);
        for (std::size_t j = 0; j < 64; ++j) ASSERT_EQ(fresh.data()[j], 0.0) << j;
    }

    const Matrix<std::int16_t> filled(3, 2, std::int16_t{-4});
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t c = 0; c < 2; ++c) EXPECT_EQ(filled(r, c), -4);
    }
}

TEST(Matrix, HasNoStorageWithoutElements) {
    const std::pair<std::size_t, std::size_t> shapes[] = {{0, 0}, {0, 5}, {5, 0}};
    for (const auto& [rows, cols] : shapes) {
        // The fill value must have nowhere to go: with either dimension zero nothing is allocated,
        // yet the row and column counts are kept as given.
        Matrix<double> m(rows, cols, 1.0);
        EXPECT_EQ(m.data(), nullptr) << rows << "x" << cols;
        EXPECT_EQ(m.rows(), rows);
        EXPECT_EQ(m.cols(), cols);
    }
    // 2^40 * 2^40 is 2^80, which wraps to 0 in a 64-bit size. Multiplying without a check would
    // therefore make this look like an empty matrix instead of an error.
    expect_error<std::length_error>([] { Matrix<char>(std::size_t{1} << 40, std::size_t{1} << 40); },
                                    "Matrix dimensions are too large.");
}

TEST(Matrix, MovesLeaveTheSourceEmpty) {
    Matrix<int> a(2, 2, 3);
    const int* storage = a.data();
    Matrix<int> b(std::move(a));
    // The same address before and after shows that the storage was handed over rather than copied.
    EXPECT_EQ(b.data(), storage);
    EXPECT_EQ(b(1, 1), 3);
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.rows(), 0u);
    EXPECT_EQ(a.cols(), 0u);

    // The target already owns an element, so the assignment has to replace its storage and its
    // dimensions together.
    Matrix<int> c(1, 1);
    c = std::move(b);
    EXPECT_EQ(c.data(), storage);
    EXPECT_EQ(c.rows(), 2u);
    EXPECT_EQ(b.data(), nullptr);
}

TEST(Matrix, HoldsOwningPointers) {
    // A move-only element type with a destructor: elements must be constructed as null pointers,
    // and moving the matrix must not require copying them.
    Matrix<std::unique_ptr<std::string>> m(2, 2);
    for (std::size_t r = 0; r < 2; ++r) {
        for (std::size_t c = 0; c < 2; ++c) EXPECT_EQ(m(r, c), nullptr);
    }
    m(1, 0) = std::make_unique<std::string>("cell");
    Matrix<std::unique_ptr<std::string>> moved(std::move(m));
    ASSERT_NE(moved(1, 0), nullptr);
    EXPECT_EQ(*moved(1, 0), "cell");
}

// Variant indices tell a raster's value type to every layer, so the order is pinned: index i
// of the raster variant holds the i-th listed type, and dispatch on i reaches that type.
static_assert(std::is_same_v<std::variant_alternative_t<0, RasterVariant>, RasterPtr<float>>);
static_assert(std::is_same_v<std::variant_alternative_t<2, RasterVariant>, RasterPtr<std::int8_t>>);
static_assert(std::is_same_v<std::variant_alternative_t<5, RasterVariant>, RasterPtr<std::int64_t>>);
// Equal counts let the loop below use ValueTypes::size as the bound for variant indices.
static_assert(std::variant_size_v<RasterVariant> == ValueTypes::size);

TEST(ValueTypes, DispatchOnAVariantIndexReachesItsAlternative) {
    for (std::size_t i = 0; i < ValueTypes::size; ++i) {
        // The tag passed to the lambda carries the type chosen for index i. Building a variant in
        // that type's alternative and asking for its index closes the circle, so a dispatch to the
        // wrong type shows up as a different number.
        const std::size_t reached = with_value_type(i, [](auto tag) {
            using T = typename decltype(tag)::type;
            return RasterVariant(std::in_place_type<RasterPtr<T>>).index();
        });
        EXPECT_EQ(reached, i);
    }
    // The first index past the list, and then the index a valueless variant reports, must both
    // throw instead of reaching some type.
    EXPECT_THROW(with_value_type(ValueTypes::size, [](auto) { return 0; }), std::bad_variant_access);
    EXPECT_THROW(with_value_type(std::variant_npos, [](auto) { return 0; }), std::bad_variant_access);
}

template <typename T>
class RasterTypes : public ::testing::Test {};
using TestedTypes = rebind_t<::testing::Types>;
// Each typed test below is instantiated once for every type in this list, so its body has to
// compile for floating-point and integer types alike.
TYPED_TEST_SUITE(RasterTypes, TestedTypes);

TYPED_TEST(RasterTypes, StartsWithoutNodataOrMask) {
    using T = TypeParam;
    const Raster<T> r(Bounded({0, 0, 2, 1}, 1, 1));
    EXPECT_FALSE(r.has_nodata());
    EXPECT_EQ(r.mask(), nullptr);
    // nodata() returns a value even when none was set: NaN where the type has one, otherwise the
    // lowest value. Callers must ask has_nodata() to learn whether it is in force.
    if constexpr (std::is_floating_point_v<T>) {
        EXPECT_TRUE(std::isnan(r.nodata()));
    } else {
        EXPECT_EQ(r.nodata(), std::numeric_limits<T>::lowest());
    }
    // Without a nodata value in force, even the type's lowest value is data.
    T out{};
    const Raster<T> low = make_raster<T>(Bounded({0, 0, 1, 1}, 1, 1), {std::numeric_limits<T>::lowest()});
    // For floating-point types lowest() is the most negative finite number, not NaN, so it counts
    // as data there too.
    EXPECT_TRUE(low.get_valid(0, 0, out));
    EXPECT_EQ(out, std::numeric_limits<T>::lowest());
}

TYPED_TEST(RasterTypes, ViewOfASourceWithoutNodataGivesTheInitialNodataOutside) {
    using T = TypeParam;
    const Raster<T> source = make_raster<T>(Bounded({0, 0, 1, 1}, 1, 1), {T{7}});
    // The view starts one column left of the source: its column 0 lies outside and its column 1 is
    // the source's only cell.
    const RasterView<T> view(source, Bounded({-1, 0, 1, 1}, 1, 1));
    EXPECT_FALSE(view.has_nodata());
    EXPECT_EQ(view.at(0, 1), T{7});
    T out{};
    // Being outside makes a cell unusable by itself, although has_nodata() is false; the value
    // stored is still the initial nodata.
    EXPECT_FALSE(view.get_valid(0, 0, out));
    if constexpr (std::is_floating_point_v<T>) {
        EXPECT_TRUE(std::isnan(view.at(0, 0)));
        EXPECT_TRUE(std::isnan(out));
    } else {
        EXPECT_EQ(view.at(0, 0), std::numeric_limits<T>::lowest());
        EXPECT_EQ(out, std::numeric_limits<T>::lowest());
    }
}

TEST(Raster, GetValidAppliesNodataMaskAndNan) {
    const Bounded grid({0, 0, 3, 1}, 1, 1);
    const float nan = std::numeric_limits<float>::quiet_NaN();

    const Raster<float> plain = make_raster<float>(grid, {nan, 0, -1});
    Raster<float> with_nodata = make_raster<float>(grid, {nan, 0, -1});
    with_nodata.set_nodata(-1);
    Raster<std::int32_t> ints = make_raster<std::int32_t>(grid, {-9999, 0, 5});
    ints.set_nodata(-9999);
    Raster<std::int32_t> masked = make_raster<std::int32_t>(grid, {-9999, 0, 5});
    masked.set_nodata(-9999);
    // The last cell holds 5, which is not the nodata value, so only the mask can exclude it.
    masked.set_mask(make_mask(grid, {1, 1, 0}));
    // A NaN nodata value compares unequal to everything; the NaN rule still catches it.
    Raster<double> nan_nodata = make_raster<double>(grid, {std::nan(""), 1, 2});
    nan_nodata.set_nodata(std::nan(""));

    struct Case {
        const char* name;
        bool got[3];
        bool expected[3];
    };
    // Scratch outputs overwritten by each call while the table is built; the table keeps just the
    // returned flags.
    float f;
    std::int32_t i;
    double d;
    const Case cases[] = {
        {"float without nodata", {plain.get_valid(0, 0, f), plain.get_valid(0, 1, f), plain.get_valid(0, 2, f)},
         {false, true, true}},
        {"float with nodata -1",
         {with_nodata.get_valid(0, 0, f), with_nodata.get_valid(0, 1, f), with_nodata.get_valid(0, 2, f)},
         {false, true, false}},
        {"int32 with nodata -9999", {ints.get_valid(0, 0, i), ints.get_valid(0, 1, i), ints.get_valid(0, 2, i)},
         {false, true, true}},
        {"masked int32", {masked.get_valid(0, 0, i), masked.get_valid(0, 1, i), masked.get_valid(0, 2, i)},
         {false, true, false}},
        {"double with NaN nodata",
         {nan_nodata.get_valid(0, 0, d), nan_nodata.get_valid(0, 1, d), nan_nodata.get_valid(0, 2, d)},
         {false, true, true}},
    };
    for (const auto& c : cases) {
        for (int k = 0; k < 3; ++k) EXPECT_EQ(c.got[k], c.expected[k]) << c.name << ", cell " << k;
    }

    // The value is stored even when the cell is not usable.
    EXPECT_FALSE(masked.get_valid(0, 2, i));
    EXPECT_EQ(i, 5);
}

TEST(Raster, MaskMustMatchAndTravelsWithMoves) {
    const Bounded grid({0, 0, 2, 2}, 1, 1);
    Raster<double> r = make_raster<double>(grid, {1, 2, 3, 4});
    // One row of mask for two rows of raster. The refusal must leave the raster as it was, without
    // a mask.
    expect_error<std::invalid_argument>([&] { r.set_mask(make_mask(Bounded({0, 0, 2, 1}, 1, 1), {1, 1})); },
                                        "Mask must have the raster's row and column counts.");
    EXPECT_EQ(r.mask(), nullptr);

    r.set_mask(make_mask(grid, {1, 0, 1, 1}));
    // This pointer stays comparable after the move because the mask object itself changes owner
    // and is not rebuilt.
    const auto* mask = r.mask();
    Raster<double> moved(std::move(r));
    EXPECT_EQ(moved.mask(), mask);
    double v;
    EXPECT_FALSE(moved.get_valid(0, 1, v));
    EXPECT_TRUE(moved.get_valid(1, 1, v));
    EXPECT_EQ(v, 4);

    // A null mask removes the one in force, so the cell hidden above becomes usable again.
    moved.set_mask(nullptr);
    EXPECT_TRUE(moved.get_valid(0, 1, v));
}

TEST(Raster, ExposesItsCellsAndHandsThemOverWhenMoved) {
    const Bounded grid({0, 0, 3, 2}, 1, 1);
    Raster<float> r = make_raster<float>(grid, {1, 2, 3, 4, 5, 6});
    const float* cells = r.contiguous_cells();
    // The pointer is the matrix's own row-major storage, not a copy, which lets a caller index it
    // as row * cols + col.
    ASSERT_EQ(cells, r.data().data());
    EXPECT_EQ(cells[1 * 3 + 2], r.at(1, 2));

    // The moved-from raster must not keep pointing at cells it no longer owns.
    Raster<float> moved(std::move(r));
    EXPECT_EQ(moved.contiguous_cells(), cells);
    EXPECT_EQ(r.contiguous_cells(), nullptr);
    Raster<float> assigned(grid);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.contiguous_cells(), cells);
    EXPECT_EQ(moved.contiguous_cells(), nullptr);

    // A view reads through its source cell by cell, on its grid or another.
    EXPECT_EQ(RasterView<float>(assigned, grid).contiguous_cells(), nullptr);
    EXPECT_EQ(RasterView<float>(assigned, Bounded({0, 0, 3, 2}, 0.5, 0.5)).contiguous_cells(), nullptr);
    // A grid without cells has a matrix without storage, so null here does not by itself mean that
    // the raster is a view.
    EXPECT_EQ(Raster<float>(Bounded::make_empty()).contiguous_cells(), nullptr);
}

TEST(Raster, MatrixMustMatchTheGrid) {
    // The box is 3 wide and 2 high, so the grid has 2 rows and 3 columns. The swapped matrix also
    // has 6 elements: comparing the cell counts alone would accept it.
    expect_error<std::invalid_argument>([] { Raster<float>(Bounded({0, 0, 3, 2}, 1, 1), Matrix<float>(3, 2)); },
                                        "Matrix dimensions must match the grid's row and column counts.");
    const Raster<float> r(Bounded({0, 0, 3, 2}, 1, 1), Matrix<float>(2, 3, 0.5f));
    EXPECT_EQ(r.at(1, 2), 0.5f);
    EXPECT_EQ(r.data().rows(), 2u);
}

TEST(RasterView, FactorsAndShifts) {
    const Raster<float> source(Bounded({0, 0, 4, 4}, 1, 1));
    struct Case {
        const char* name;
        Bounded target;
        std::int64_t col_shift, row_shift;
        std::size_t col_factor, row_factor;
    };
    // Shifts count view cells from the source's top left corner, positive to the right and down.
    // For "inside, fine" that is (1.5 - 0) / 0.5 = 3 columns and (4 - 2) / 0.5 = 4 rows. A factor
    // is the source cell size over the view's, rounded when close enough: 3.0000001 becomes 3.
    // Empty targets get neutral values whatever their resolution, since no cell will be read.
    const Case cases[] = {
        {"same grid", Bounded({0, 0, 4, 4}, 1, 1), 0, 0, 1, 1},
        {"twice as fine", Bounded({0, 0, 4, 4}, 0.5, 0.5), 0, 0, 2, 2},
        {"fine columns only", Bounded({0, 0, 4, 4}, 0.25, 1), 0, 0, 4, 1},
        {"one cell left", Bounded({-1, 0, 4, 4}, 1, 1), -1, 0, 1, 1},
        {"one cell above", Bounded({0, 0, 4, 5}, 1, 1), 0, -1, 1, 1},
        {"inside, fine", Bounded({1.5, 0, 3, 2}, 0.5, 0.5), 3, 4, 2, 2},
        {"ratio within 1e-6", Bounded({0, 0, 4, 4}, 1 / 3.0000001, 1), 0, 0, 3, 1},
        {"empty target", Bounded::make_empty(), 0, 0, 1, 1},
        {"empty target, other resolution", Bounded({0, 0, 0, 0}, 0.3, 7), 0, 0, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RasterView<float> v(source, c.target);
        EXPECT_EQ(v.col_shift(), c.col_shift);
        EXPECT_EQ(v.row_shift(), c.row_shift);
        EXPECT_EQ(v.col_factor(), c.col_factor);
        EXPECT_EQ(v.row_factor(), c.row_factor);
        EXPECT_EQ(v.grid(), c.target);
        EXPECT_EQ(v.mask(), nullptr);
    }
}

TEST(RasterView, RejectsResolutionsThatDoNotSubdivide) {
    const Raster<float> source(Bounded({0, 0, 4, 4}, 1, 1));
    const std::string multiple = "Must construct view at resolution that is an integer multiple of original.";
    const std::string finer = "Must construct view at equal or higher resolution than original.";
    struct Case {
        const char* name;
        double dx, dy;
        const std::string& message;
    };
    // The ratio is source size over view size: 1 / 0.3 = 3.33 and 1 / 2 = 0.5 are not whole. 1 /
    // 2000000 = 5e-7 lies within the tolerance of 0 and so passes the integrality test; the second
    // check has to refuse the factor 0.
    const Case cases[] = {
        {"0.3", 0.3, 1, multiple},
        {"coarser, ratio 0.5", 2, 2, multiple},  // integrality is tested first
        {"rows only", 1, 0.4, multiple},
        {"ratio 5e-7 rounds to 0", 2000000, 1, finer},
        {"rows, ratio 5e-7", 1, 2000000, finer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The box is wide enough for cells of 2000000, 20 along an axis, so the target is not
        // empty; an empty one would be accepted at any resolution.
        expect_error<std::runtime_error>([&] { RasterView<float>(source, Bounded({0, 0, 4e7, 4e7}, c.dx, c.dy)); },
                                         c.message);
    }
    // A target with rows but no cell width gives an infinite ratio, which is not a multiple.
    expect_error<std::runtime_error>([&] { RasterView<float>(source, Bounded({0, 0, 0, 4}, 0, 1)); }, multiple);
}

TEST(RasterView, ReadsTheSourceCellHoldingEachViewCell) {
    Raster<std::int16_t> source = make_raster<std::int16_t>(Bounded({0, 0, 2, 2}, 1, 1), {1, 2, 3, 4});
    source.set_nodata(-1);

    const RasterView<std::int16_t> fine(source, Bounded({0, 0, 2, 2}, 0.5, 0.5));
    EXPECT_TRUE(fine.has_nodata());
    EXPECT_EQ(fine.nodata(), -1);
    // With factor 2 and no shift, view cell (2, 1) reads source cell (2 / 2, 1 / 2) = (1, 0),
    // which holds 3.
    const std::int16_t expected_fine[4][4] = {{1, 1, 2, 2}, {1, 1, 2, 2}, {3, 3, 4, 4}, {3, 3, 4, 4}};
    for (std::size_t r = 0; r < 4; ++r) {
        for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(fine.at(r, c), expected_fine[r][c]) << r << "," << c;
    }

    // One cell left of and one below the source, at half its cell size: the outer view cells are
    // nodata and everything else shifts by two view cells.
    const RasterView<std::int16_t> shifted(source, Bounded({-1, -1, 2, 2}, 0.5, 0.5));
    ASSERT_EQ(shifted.rows(), 6u);
    ASSERT_EQ(shifted.cols(), 6u);
    // The tops of both grids coincide, so only columns shift, by -2. View cell (3, 4) reads source
    // row 3 / 2 = 1 and column (4 - 2) / 2 = 1, which holds 4. Rows 4 and 5 lie below the source.
    const std::int16_t expected_shifted[6][6] = {
        {-1, -1, 1, 1, 2, 2}, {-1, -1, 1, 1, 2, 2},     {-1, -1, 3, 3, 4, 4},
        {-1, -1, 3, 3, 4, 4}, {-1, -1, -1, -1, -1, -1}, {-1, -1, -1, -1, -1, -1},
    };
    for (std::size_t r = 0; r < 6; ++r) {
        for (std::size_t c = 0; c < 6; ++c) EXPECT_EQ(shifted.at(r, c), expected_shifted[r][c]) << r << "," << c;
    }

    // Right of the source.
    const RasterView<std::int16_t> right(source, Bounded({1, 0, 4, 2}, 1, 1));
    // The view starts at x = 1, so its column 0 is the source's column 1 and the columns after it
    // lie past the source's right edge.
    EXPECT_EQ(right.at(0, 0), 2);
    EXPECT_EQ(right.at(0, 1), -1);
    EXPECT_EQ(right.at(1, 2), -1);
}

TEST(RasterView, SourceWithoutCellsIsOutsideEverywhere) {
    // A read outside a raster source gives a raster on the all-zero grid; viewing it on a real
    // grid must not fail on its missing resolution.
    Raster<std::int32_t> none(Bounded::make_empty());
    // Set so that the cells outside have a recognisable value to report; a view takes its nodata
    // from its source.
    none.set_nodata(-5);
    const RasterView<std::int32_t> v(none, Bounded({0, 0, 3, 3}, 1, 1));
    std::int32_t out = 0;
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t c = 0; c < 3; ++c) {
            EXPECT_EQ(v.at(r, c), -5);
            EXPECT_FALSE(v.get_valid(r, c, out));
        }
    }
    // Rows without columns is still no cells.
    const Raster<float> flat(Bounded({0, 0, 0, 3}, 1, 1));
    const RasterView<float> fv(flat, Bounded({0, 0, 3, 3}, 0.5, 0.5));
    float f = 0;
    // No nodata value is set here, so the cell must be refused for lying outside the source, not
    // for its value.
    EXPECT_FALSE(fv.get_valid(2, 2, f));
}

// What an accumulator sees: the area-weighted sum and the area of the usable cells.
template <typename T>
std::pair<double, double> usable_totals(const AbstractRaster<T>& r) {
    double sum = 0;
    double area = 0;
    // Weighting by cell area makes totals comparable across resolutions: at 0.5 by 0.25 a source
    // cell becomes 8 view cells of area 0.125, which add up to the same sum and area.
    const double cell = r.dx() * r.dy();
    for (std::size_t i = 0; i < r.rows(); ++i) {
        for (std::size_t j = 0; j < r.cols(); ++j) {
            T v;
            // The value is added only after get_valid accepts the cell, because it is also stored
            // for cells that are not usable.
            if (r.get_valid(i, j, v)) {
                sum += static_cast<double>(v) * cell;
                area += cell;
            }
        }
    }
    return {sum, area};
}

TEST(RasterView, ReadsAgreeWithTheSourceReadDirectly) {
    const Bounded grid({0, 0, 3, 2}, 1, 1);
    Raster<std::int32_t> masked = make_raster<std::int32_t>(grid, {1, 2, 3, 4, 50, 6});
    masked.set_nodata(3);
    masked.set_mask(make_mask(grid, {1, 1, 1, 1, 0, 1}));  // the 50 is masked out
    Raster<std::int32_t> no_nodata = make_raster<std::int32_t>(grid, {1, 2, 3, 4, 5, 6});
    Raster<float> floats = make_raster<float>(grid, {1.5f, std::nanf(""), 2.5f, 4, 5, 6});
    floats.set_mask(make_mask(grid, {1, 1, 1, 0, 1, 1}));

    // Every target covers the source; the partial ones reach well beyond it.
    const Bounded targets[] = {
        Bounded({0, 0, 3, 2}, 1, 1),         // the source's own grid
        Bounded({-2, -1, 5, 4}, 1, 1),       // equal resolution, partly outside
        Bounded({0, 0, 3, 2}, 0.5, 0.25),    // finer
        Bounded({-1, -1.5, 4.5, 3}, 0.5, 0.5),  // finer, partly outside
    };
    const auto direct_masked = usable_totals(masked);
    const auto direct_ints = usable_totals(no_nodata);
    const auto direct_floats = usable_totals(floats);
    // Worked out by hand: 1 + 2 + 4 + 6 = 13 over 4 cells, without the nodata 3 and the masked 50;
    // then 21 over all 6; then 1.5 + 2.5 + 5 + 6 = 15 over 4, without the NaN and the masked 4.
    EXPECT_EQ(direct_masked, std::make_pair(13.0, 4.0));
    EXPECT_EQ(direct_ints, std::make_pair(21.0, 6.0));
    EXPECT_EQ(direct_floats, std::make_pair(15.0, 4.0));
    for (const Bounded& t : targets) {
        SCOPED_TRACE(::testing::PrintToString(t));
        // The totals may be compared exactly: the cell areas are powers of two and the values
        // small, so no sum is rounded. The source's mask must act through the view, or the 50
        // would be counted.
        EXPECT_EQ(usable_totals(RasterView<std::int32_t>(masked, t)), direct_masked);
        // With no nodata value set, cells beyond the source would add the type's lowest value to
        // the sum if the view let them pass as data.
        EXPECT_EQ(usable_totals(RasterView<std::int32_t>(no_nodata, t)), direct_ints);
        EXPECT_EQ(usable_totals(RasterView<float>(floats, t)), direct_floats);
    }
}

}  // namespace
}  // namespace zonix
