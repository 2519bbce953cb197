#include "zonix/geos/contexts.h"

#include <cstring>
#include <utility>

namespace zonix {
namespace {

// The last error GEOS reported on this thread and the context it came from. Plain characters,
// so that the handler neither allocates nor throws inside GEOS, and nothing is destroyed when a
// thread ends. GEOS's own messages are shorter than this; a longer one is cut.
struct LastError {
    GEOSContextHandle_t context = nullptr;
    char text[1024] = {};
};
thread_local LastError last_error;

void keep_error(const char* message, void* context) {
    last_error.context = static_cast<GEOSContextHandle_t>(context);
    std::strncpy(last_error.text, message != nullptr ? message : "", sizeof last_error.text - 1);
    last_error.text[sizeof last_error.text - 1] = '\0';
}

void forget_error(GEOSContextHandle_t context) {
    if (last_error.context == context) last_error = LastError{};
}

GEOSContextHandle_t make_handle() {
    const GEOSContextHandle_t handle = GEOS_init_r();
    if (handle == nullptr) throw std::runtime_error("Cannot create GEOS context.");
    // The handle's own address tells the handler which context failed.
    GEOSContext_setErrorMessageHandler_r(handle, keep_error, handle);
    // A handle may reuse the address of one finished earlier.
    forget_error(handle);
    return handle;
}

}  // namespace

GeosError::GeosError(const std::string& message, std::string geos_message)
    : std::runtime_error(geos_message.empty() ? message : message + " (GEOS: " + geos_message + ")"),
      geos_message_(std::move(geos_message)) {}

GeosContext::GeosContext() : handle_(make_handle()), finish_(true) {}

GeosContext::GeosContext(lasting_t) : handle_(make_handle()), finish_(false) {}

GeosContext::~GeosContext() {
    if (!finish_) return;
    forget_error(handle_);
    GEOS_finish_r(handle_);
}

std::string take_geos_message(GEOSContextHandle_t context) {
    if (last_error.context != context) return std::string();
    std::string message(last_error.text);
    forget_error(context);
    return message;
}

void throw_geos_error(GEOSContextHandle_t context, const std::string& message) {
    throw GeosError(message, take_geos_message(context));
}

void geos_check_reported(GEOSContextHandle_t context, const char* message) {
    if (last_error.context == context) throw_geos_error(context, message);
}

namespace {

// Created during static initialisation, so both exist as soon as the library is loaded. They are
// never finished: features held by Python may be released during interpreter shutdown, after
// static destructors could already have run.
const GeosContext feature_context(GeosContext::lasting);
const GeosContext copy_context(GeosContext::lasting);

}  // namespace

GEOSContextHandle_t feature_geometry_context() { return feature_context; }

GEOSContextHandle_t geometry_copy_context() { return copy_context; }

}  // namespace zonix
