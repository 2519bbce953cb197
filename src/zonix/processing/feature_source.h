#pragma once

namespace zonix {

class Feature;

// A forward-only cursor over input features. It starts before the first feature; callers call
// next() before the first feature() and never call feature() after next() returned false.
class FeatureSource {
public:
    virtual ~FeatureSource() = default;

    // The current feature, owned by the source and valid until the next call of next().
    virtual const Feature& feature() const = 0;

    // Moves to the following feature; false once the input is exhausted, and from then on.
    virtual bool next() = 0;
};

}  // namespace zonix
