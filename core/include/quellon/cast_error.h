#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "quellon/result.h"

namespace quellon {

// The one error of the conversion families. Every number is a float64,
// whatever the element types of the cast.
struct CastError {
    enum class Kind { NotCastable, OutOfRange, Inexact };

    Kind kind;
    double value;
    double lo = 0.0;  // meaningful for OutOfRange only
    double hi = 0.0;
    // Inexact only: the target's place in the type list, and an integer
    // source element itself (its magnitude and sign), which `value` holds
    // only to 53 bits.
    std::size_t target = 0;
    bool integer = false;
    bool negative = false;
    std::uint64_t magnitude = 0;
    // The run position of the element the error describes, and how many
    // elements before it the run wrote (none after). The two differ only
    // where a vector block names a NaN that stands behind an earlier failing
    // element and the caller asked for the element loop's output.
    std::size_t index = 0;
    std::size_t written = 0;

    static CastError not_castable(double value) { return {Kind::NotCastable, value}; }
    static CastError out_of_range(double value, double lo, double hi) {
        return {Kind::OutOfRange, value, lo, hi};
    }
    static CastError inexact(double value, std::size_t target) {
        CastError e{Kind::Inexact, value};
        e.target = target;
        return e;
    }
    template <class I>
        requires std::is_integral_v<I>
    static CastError inexact_integer(I value, std::size_t target) {
        CastError e = inexact(static_cast<double>(value), target);
        e.integer = true;
        e.negative = value < 0;
        // Unsigned negation: the magnitude of the minimum too.
        const auto bits = static_cast<std::uint64_t>(static_cast<std::conditional_t<std::is_signed_v<I>, std::int64_t, std::uint64_t>>(value));
        e.magnitude = e.negative ? std::uint64_t{0} - bits : bits;
        return e;
    }

    // The same error, of the element at `i`, with everything before it written.
    CastError at(std::size_t i) const {
        CastError e = *this;
        e.index = i;
        e.written = i;
        return e;
    }

    std::string message() const;

    friend bool operator==(const CastError&, const CastError&) = default;
};

using CastResult = Result<Ok, CastError>;

// A run's result as seen from `offset` elements earlier.
inline CastResult shifted(const CastResult& result, std::size_t offset) {
    if (result) return result;
    CastError e = result.error();
    e.index += offset;
    e.written += offset;
    return e;
}

// Equal errors, NaN values bit for bit, wherever they happened.
inline bool same_error(const CastError& a, const CastError& b) {
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    return a.kind == b.kind && bits(a.value) == bits(b.value) && bits(a.lo) == bits(b.lo) && bits(a.hi) == bits(b.hi) &&
           a.target == b.target && a.integer == b.integer && a.negative == b.negative && a.magnitude == b.magnitude;
}

// Shortest round-trip digits laid out positionally: 1e20 is
// "100000000000000000000", 1e-7 is "0.0000001", -0.0 is "-0", NaN is "NaN".
std::string format_number(double value);

}  // namespace quellon
