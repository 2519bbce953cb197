#pragma once

#include <geos_c.h>

#include <cstddef>

#include "zonix/geometry/grid.h"
#include "zonix/geos/holders.h"

namespace zonix {

// Answers whether the centres of a grid's cells lie inside a ring or polygon, through a
// prepared geometry so that each test is fast on rings with many vertices. A ring (dimension 1)
// is tested as the polygon it bounds; a polygon is tested with its holes. Centres on the
// boundary are outside. The geometry must outlive the locator unless it is a ring (which is
// cloned).
class CenterLocator {
public:
    // Throws GeosError (a std::runtime_error) when the geometry cannot be prepared.
    CenterLocator(GEOSContextHandle_t context, const GEOSGeometry* g, const Grid<bounded_extent>& grid);

    CenterLocator(CenterLocator&&) = default;
    CenterLocator& operator=(CenterLocator&&) = default;

    // Whether the centre of cell (row, col) of the grid lies strictly inside. Throws
    // GeosError("Error calling GEOSPreparedContainsXY_r.") when GEOS fails, rather than reading
    // its failure code as "inside".
    bool contains_center(std::size_t row, std::size_t col) const;

private:
    Grid<bounded_extent> grid_;
    GEOSContextHandle_t context_;
    // Declared before `prepared_` so that the prepared geometry is released first.
    GeomHolder polygon_;
    PreparedHolder prepared_;
};

}  // namespace zonix
