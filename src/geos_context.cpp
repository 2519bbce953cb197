#include "geos_context.h"

namespace zonix {
namespace {

// Owns one context for the life of the process.
class ProcessContext {
public:
    ProcessContext() : handle_(GEOS_init_r()) {}
    ~ProcessContext() { GEOS_finish_r(handle_); }
    ProcessContext(const ProcessContext&) = delete;
    ProcessContext& operator=(const ProcessContext&) = delete;

    GEOSContextHandle_t handle() const { return handle_; }

private:
    GEOSContextHandle_t handle_;
};

// Namespace-scope objects so that both exist as soon as the library is loaded.
ProcessContext feature_context;
ProcessContext copy_context;

}  // namespace

GEOSContextHandle_t feature_geometry_context() { return feature_context.handle(); }

GEOSContextHandle_t geometry_copy_context() { return copy_context.handle(); }

}  // namespace zonix
