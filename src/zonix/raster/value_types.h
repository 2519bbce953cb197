#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace zonix {

// A list of types, from which variants and type dispatch are derived.
template <typename... Ts>
struct TypeList {
    static constexpr std::size_t size = sizeof...(Ts);
};

// The cell types of rasters. Every variant derived from this list (RasterVariant,
// StatsVariant) numbers its alternatives in this order, so a variant's index names its value
// type and indices agree across variants. Unsigned 64-bit cells come last, so the earlier
// indices stay what they were; no other type holds all their values.
using ValueTypes = TypeList<float, double, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint64_t>;

// Carries a type into a generic lambda: f(type_tag<T>{}), then typename decltype(tag)::type.
template <typename T>
struct type_tag {
    using type = T;
};

namespace detail {

template <typename List>
struct type_list_traits;

template <typename... Ts>
struct type_list_traits<TypeList<Ts...>> {
    template <template <typename> class F>
    using variant_of = std::variant<F<Ts>...>;

    template <template <typename...> class To>
    using rebind = To<Ts...>;

    template <std::size_t I>
    using at = std::tuple_element_t<I, std::tuple<Ts...>>;

    template <template <typename> class Keep>
    using filter = decltype(std::tuple_cat(
        std::declval<std::conditional_t<Keep<Ts>::value, std::tuple<Ts>, std::tuple<>>>()...));

    template <typename F>
    static void for_each(F& f) {
        (f(type_tag<Ts>{}), ...);
    }
};

template <typename R, typename F, typename T, typename... Rest>
R with_type_at(std::size_t index, F& f) {
    if (index == 0) return f(type_tag<T>{});
    if constexpr (sizeof...(Rest) > 0) {
        return with_type_at<R, F, Rest...>(index - 1, f);
    } else {
        throw std::bad_variant_access();
    }
}

template <typename R, typename F, typename List>
struct with_type_in;

template <typename R, typename F, typename... Ts>
struct with_type_in<R, F, TypeList<Ts...>> {
    static R call(std::size_t index, F& f) { return with_type_at<R, F, Ts...>(index, f); }
};

template <typename Tuple>
struct list_of_tuple;

template <typename... Ts>
struct list_of_tuple<std::tuple<Ts...>> {
    using type = TypeList<Ts...>;
};

}  // namespace detail

// std::variant<F<T>...> over the types of List, in its order.
template <template <typename> class F, typename List = ValueTypes>
using variant_over_t = typename detail::type_list_traits<List>::template variant_of<F>;

// To<T...> over the types of List, in its order.
template <template <typename...> class To, typename List = ValueTypes>
using rebind_t = typename detail::type_list_traits<List>::template rebind<To>;

// The I-th type of List.
template <std::size_t I, typename List = ValueTypes>
using type_at_t = typename detail::type_list_traits<List>::template at<I>;

// The types T of List for which Keep<T>::value holds, in their order.
template <template <typename> class Keep, typename List = ValueTypes>
using filter_t =
    typename detail::list_of_tuple<typename detail::type_list_traits<List>::template filter<Keep>>::type;

// Calls f(type_tag<T>{}) for each type T of List, in its order.
template <typename List = ValueTypes, typename F>
void for_each_type(F&& f) {
    detail::type_list_traits<List>::for_each(f);
}

// Calls f(type_tag<T>{}) for the index-th type T of List: the value type of a variant index.
// Every call must return the same type. Throws std::bad_variant_access for an index beyond the
// list (std::variant_npos included).
template <typename List = ValueTypes, typename F>
decltype(auto) with_value_type(std::size_t index, F&& f) {
    using R = decltype(f(type_tag<type_at_t<0, List>>{}));
    return detail::with_type_in<R, std::remove_reference_t<F>, List>::call(index, f);
}

}  // namespace zonix
