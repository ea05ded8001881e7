#pragma once

// Calls observed through patterned destinations: what a call stored, where,
// and whether the result matches what it must be.

#include "fuzz_values.h"

namespace quellon_fuzz {

template <class X>
bool is_nan_of(X x) {
    if constexpr (IntegerElement<X>) {
        return false;
    } else {
        return is_nan_value(x);
    }
}

// The map's matching rule, written out again: integers by equality, floats
// by IEEE equality except that NaN matches NaN.
template <class X>
bool covers(X entry, X element) {
    if constexpr (IntegerElement<X>) {
        return entry == element;
    } else if constexpr (std::is_same_v<X, Float16>) {
        if (element.is_nan()) return entry.is_nan();
        if (entry.is_nan()) return false;
        return entry.bits == element.bits || ((entry.bits & 0x7FFF) == 0 && (element.bits & 0x7FFF) == 0);
    } else {
        if (element != element) return entry != entry;
        return entry == element;
    }
}

template <class S, class T>
const T* mapped_value(const ScalarMap<S, T>& map, S x) {
    for (const auto& entry : map.entries()) {
        if (covers(entry.first, x)) return &entry.second;
    }
    return nullptr;
}

// A map source value that covers none of `values`, if one is found.
template <class S>
std::optional<S> uncovered_value(std::span<const S> values) {
    for (int k = 0; k < 600; ++k) {
        S candidate;
        if constexpr (IntegerElement<S>) {
            candidate = static_cast<S>(k * 37 + 11);
        } else {
            candidate = value_from_double<S>(1.0 + k);
        }
        bool hit = false;
        for (S v : values) hit = hit || covers(candidate, v);
        if (!hit) return candidate;
    }
    return std::nullopt;
}

inline bool same_error_at(const CastError& a, const CastError& b) {
    return quellon::same_error(a, b) && a.index == b.index;
}

inline std::string describe(const CastResult& r) {
    if (r.ok()) return "ok";
    const CastError& e = r.error();
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s value=%a lo=%a hi=%a at %zu",
                  e.kind == CastError::Kind::NotCastable ? "NotCastable"
                  : e.kind == CastError::Kind::OutOfRange ? "OutOfRange"
                                                          : "Inexact",
                  e.value, e.lo, e.hi, e.index);
    return buf;
}

// Error numbers are written with the shortest digits that read back to the
// same float64.
inline void check_message(const CastError& e) {
    const std::string text = e.message();
    if (text.empty()) fail("empty error message");
    const double numbers[] = {e.value, e.lo, e.hi};
    for (double v : numbers) {
        const std::string s = format_number(v);
        if (std::isnan(v)) {
            if (s != "NaN") fail("NaN formatted as %s", s.c_str());
            continue;
        }
        if (std::isinf(v)) continue;
        if (s.find_first_of("eE") != std::string::npos) fail("%a formatted with an exponent: %s", v, s.c_str());
        const double back = std::strtod(s.c_str(), nullptr);
        if (bits_of(back) != bits_of(v)) fail("%a formatted as %s reads back as %a", v, s.c_str(), back);
    }
}

// A destination as a call left it: which elements were touched, and what
// they hold. The call runs twice, on destinations filled with two patterns
// that differ in every byte: an element is untouched when it still holds
// its pattern in both, and a stored value must be the same in both.
template <class T>
struct Observed {
    CastResult result = Ok{};
    std::vector<bool> written;
    std::vector<T> values;
};

template <class T, class Call>
Observed<T> observe(std::size_t len, Call&& call) {
    constexpr unsigned char kPattern[2] = {0xA5, 0x5A};
    std::unique_ptr<T[]> buf[2];
    std::optional<CastResult> results[2];
    for (int k = 0; k < 2; ++k) {
        buf[k].reset(new T[len]);
        std::memset(static_cast<void*>(buf[k].get()), kPattern[k], len * sizeof(T));
        results[k] = call(std::span<T>(buf[k].get(), len));
    }
    const bool same = results[0]->ok() == results[1]->ok() &&
                      (results[0]->ok() || same_error_at(results[0]->error(), results[1]->error()));
    if (!same) fail("two runs differ: %s / %s", describe(*results[0]).c_str(), describe(*results[1]).c_str());

    Observed<T> obs;
    obs.result = *results[0];
    obs.written.resize(len);
    obs.values.resize(len);
    for (std::size_t j = 0; j < len; ++j) {
        T pattern[2];
        std::memset(static_cast<void*>(&pattern[0]), kPattern[0], sizeof(T));
        std::memset(static_cast<void*>(&pattern[1]), kPattern[1], sizeof(T));
        const bool kept0 = std::memcmp(&buf[0][j], &pattern[0], sizeof(T)) == 0;
        const bool kept1 = std::memcmp(&buf[1][j], &pattern[1], sizeof(T)) == 0;
        obs.written[j] = !(kept0 && kept1);
        if (obs.written[j] && std::memcmp(&buf[0][j], &buf[1][j], sizeof(T)) != 0) {
            fail("element %zu depends on the destination's old content: %llx / %llx", j, show(buf[0][j]),
                 show(buf[1][j]));
        }
        obs.values[j] = buf[0][j];
    }
    return obs;
}

// What a call must leave: `result`, the elements [0, stored) holding
// `values`, and every element from `stored` on untouched.
template <class T>
struct Expected {
    CastResult result = Ok{};
    std::size_t stored = 0;
    std::vector<T> values;
};

template <class T>
void compare(const Observed<T>& obs, const Expected<T>& exp, const char* what) {
    const bool same = obs.result.ok() == exp.result.ok() &&
                      (obs.result.ok() || same_error_at(obs.result.error(), exp.result.error()));
    if (!same) {
        fail("%s: result %s, expected %s", what, describe(obs.result).c_str(), describe(exp.result).c_str());
    }
    if (!obs.result.ok()) check_message(obs.result.error());
    for (std::size_t j = 0; j < obs.written.size(); ++j) {
        if (j < exp.stored) {
            if (!obs.written[j]) fail("%s: element %zu of %zu not stored", what, j, exp.stored);
            if (bits_of(obs.values[j]) != bits_of(exp.values[j])) {
                fail("%s: element %zu is %llx, expected %llx", what, j, show(obs.values[j]), show(exp.values[j]));
            }
        } else if (obs.written[j]) {
            fail("%s: element %zu written, only %zu may be (result %s)", what, j, exp.stored,
                 describe(obs.result).c_str());
        }
    }
}

}  // namespace quellon_fuzz
