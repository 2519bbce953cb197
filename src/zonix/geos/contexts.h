#pragma once

#include <geos_c.h>

#include <stdexcept>
#include <string>

namespace zonix {

// A GEOS call that failed. what() is the engine's message for the failure, followed by GEOS's
// own message in parentheses when GEOS gave one; geos_message() is GEOS's alone, "" when none.
class GeosError : public std::runtime_error {
public:
    GeosError(const std::string& message, std::string geos_message);

    const std::string& geos_message() const { return geos_message_; }

private:
    std::string geos_message_;
};

// An owned GEOS context whose error handler keeps the message of the last error GEOS reports on
// it, for the checked calls below to put on their GeosError; notices are dropped and nothing is
// printed. The message is kept on the thread the call ran on, with the context it came from: a
// context is used by one thread at a time and GEOS calls the handler inside the failing call, so
// the message read right after that call is its own. Neither copied nor moved. Converts to its
// handle, so that it can be passed wherever a GEOS function or a function of the engine takes a
// context.
class GeosContext {
public:
    // Finished when destroyed. Throws std::runtime_error("Cannot create GEOS context.") when
    // GEOS cannot make one.
    GeosContext();

    // Never finished, for contexts that must outlive static destruction.
    struct lasting_t {};
    static constexpr lasting_t lasting{};
    explicit GeosContext(lasting_t);

    ~GeosContext();

    GeosContext(const GeosContext&) = delete;
    GeosContext& operator=(const GeosContext&) = delete;

    GEOSContextHandle_t handle() const { return handle_; }
    operator GEOSContextHandle_t() const { return handle_; }

private:
    GEOSContextHandle_t handle_;
    bool finish_;
};

// GEOS's message for the last error on `context` that no check has read, or "" when there is
// none; the message counts as read afterwards. A place that expects a GEOS call to fail and goes
// on calls it too, so that the message is not put on a later, unrelated failure.
std::string take_geos_message(GEOSContextHandle_t context);

// Throws GeosError(message, take_geos_message(context)).
[[noreturn]] void throw_geos_error(GEOSContextHandle_t context, const std::string& message);

// Checked GEOS results: each returns the result or throws GeosError with `message` when it is
// the call's failure value, so that no call site reads a failure as an answer.

// Predicates answering 0 (false), 1 (true) or 2 (failure), as GEOSisEmpty_r.
inline bool geos_bool(GEOSContextHandle_t context, char result, const char* message) {
    if (result == 2) throw_geos_error(context, message);
    return result != 0;
}

// Counts and codes that are -1 on failure, as GEOSGetNumGeometries_r and GEOSGeomTypeId_r.
inline int geos_int(GEOSContextHandle_t context, int result, const char* message) {
    if (result == -1) throw_geos_error(context, message);
    return result;
}

// Calls that return 0 on failure and their answer through arguments, as GEOSGeom_getExtent_r.
inline void geos_check(GEOSContextHandle_t context, int result, const char* message) {
    if (result == 0) throw_geos_error(context, message);
}

// Objects that are null on failure, as GEOSGetGeometryN_r and GEOSGeom_clone_r.
template <typename T>
T* geos_ptr(GEOSContextHandle_t context, T* result, const char* message) {
    if (result == nullptr) throw_geos_error(context, message);
    return result;
}

// For calls without a failure value (GEOSSTRtree_insert_r) or whose failure value is also an
// answer (0 from GEOSGeom_getDimensions_r): throws GeosError when GEOS has reported an error on
// `context` that no check has read.
void geos_check_reported(GEOSContextHandle_t context, const char* message);

// The two process-wide GEOS contexts, created when the library is loaded and kept until the
// process ends. They are used only under the Python interpreter lock, never concurrently.

// Parses and writes the geometries of Python features.
GEOSContextHandle_t feature_geometry_context();

// Clones and releases the geometries held by map-backed features.
GEOSContextHandle_t geometry_copy_context();

}  // namespace zonix
