#pragma once

#include <optional>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

namespace zonix {

// The one way the binding's classes call the methods a Python subclass defines. `Registered` is
// the class pybind11 knows the object as (the trampoline itself, or the core class it aliases);
// a method the subclass does not define is the bound C++ one, which does not count. Arguments go
// through pybind11's casters (a pointer by reference, so Python sees the caller's own object).
// The result comes back as Python gave it: each method converts it as its own contract says.
// The caller holds the interpreter lock, and keeps it while it uses the result.

// The subclass's method `name` called with `args`, or nullopt when the subclass has none.
template <typename Registered, typename... Args>
std::optional<pybind11::object> call_python_if_defined(const Registered* self, const char* name, Args&&... args) {
    const pybind11::function method = pybind11::get_override(self, name);
    if (!method) return std::nullopt;
    return method(std::forward<Args>(args)...);
}

// As call_python_if_defined, for a method the subclass must define: without it, fails as a pure
// virtual call does, with RuntimeError 'Tried to call pure virtual function "<owner>::<name>"'.
template <typename Registered, typename... Args>
pybind11::object call_python(const Registered* self, const char* owner, const char* name, Args&&... args) {
    std::optional<pybind11::object> result = call_python_if_defined(self, name, std::forward<Args>(args)...);
    if (!result) {
        pybind11::pybind11_fail(std::string("Tried to call pure virtual function \"") + owner + "::" + name + "\"");
    }
    return std::move(*result);
}

}  // namespace zonix
