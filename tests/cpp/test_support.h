#pragma once

// Helpers shared by the C++ tests.

#include <exception>
#include <stdexcept>
#include <string>

#include <geos_c.h>
#include <gtest/gtest.h>

#include "zonix/geos/contexts.h"
#include "zonix/geos/holders.h"

namespace zonix {

// Runs f and checks that it throws exactly an E whose message is `message`.
template <typename E, typename F>
void expect_error(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "expected an error: " << message;
    } catch (const E& e) {
        EXPECT_EQ(e.what(), message);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong error kind, message: " << e.what();
    }
}

// One GEOS context for the whole test program.
inline GEOSContextHandle_t test_context() {
    static const GeosContext context;
    return context;
}

// The geometry of a WKT text, held on `context`; a text GEOS cannot read is a test bug.
inline GeomHolder read_wkt(GEOSContextHandle_t context, const std::string& wkt) {
    GEOSWKTReader* reader = GEOSWKTReader_create_r(context);
    GEOSGeometry* g = GEOSWKTReader_read_r(context, reader, wkt.c_str());
    GEOSWKTReader_destroy_r(context, reader);
    if (g == nullptr) throw std::runtime_error("bad test WKT: " + wkt);
    return hold(context, g);
}

}  // namespace zonix
