#pragma once

#include <memory>

#include "zonix/feature/feature.h"

namespace zonix {

// A forward-only cursor over input features. It starts before the first feature; callers call
// next() before the first feature() and never call feature() after next() returned false.
class FeatureSource {
public:
    virtual ~FeatureSource() = default;

    // The current feature, owned by the source and valid until the next call of next().
    virtual const Feature& feature() const = 0;

    // Moves to the following feature; false once the input is exhausted, and from then on.
    virtual bool next() = 0;

    // Hands the current feature over to the caller, who then owns it; feature() is not called
    // again before the next next(). Null (the default) when the source cannot part with it, and
    // the caller copies it instead.
    virtual std::unique_ptr<Feature> take() { return nullptr; }
};

}  // namespace zonix
