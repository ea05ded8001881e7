// "exact" against its element rule, for every pair: an element converts when
// every rounding mode gives it the same value (the target holds it); it
// fails as Inexact when nearest-even converts it without a range error but
// another mode gives another value; otherwise it is the range rule's, under
// the out-of-range setting asked for. A mapped element takes its target
// untested. On every tier, in place and not, a failing run reports the
// first failing element and leaves exactly the elements before it written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "exact/exact_run.h"
#include "float16/float16_impls.h"
#include "quellon/convert.h"
#include "quellon/may_fail.h"
#include "element_values.h"
#include "simd_tier_harness.h"

namespace quellon {
namespace {

using RM = RoundingMode;
using Bytes = std::vector<unsigned char>;

constexpr OptionalOutOfRange kRanges[] = {std::nullopt, OutOfRangeMode::Clamp, OutOfRangeMode::Wrap};

using test_values::from_double;

template <class V>
Bytes bytes_of(const V& v) {
    Bytes b(sizeof(V));
    std::memcpy(b.data(), &v, sizeof(V));
    return b;
}

// The values where holding turns: integers around every power of two (and
// the odd ones float32 and float64 lack), halves, the ends of every range,
// binary16's and float32's largest values and the values just past them,
// subnormal boundaries, zeros of both signs, infinities and NaN.
template <class S>
std::vector<S> edge_values() {
    std::vector<S> out;
    test_values::add_power_of_two_edges(out);
    for (double v : {0.0, 0.25, 0.5, 1.5, 2.5, 127.5, 128.5, 255.5, 2049.0, 65504.0, 65505.0, 65519.0, 65519.99, 65520.0,
                     16777217.0, 3.4028234663852886e38, 3.4028234663852886e38 * (1 + 0x1p-30), 3.4028235677973366e38,
                     1e300, 0x1p-14, 0x1p-14 + 0x1p-24, 0x1p-24, 0x1p-25, 0x3p-25, 0x1p-126, 0x1p-149, 0x1p-150, 5e-324,
                     std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        out.push_back(from_double<S>(v));
        out.push_back(from_double<S>(-v));
    }
    if constexpr (IntegerElement<S>) {
        // Integers a float64 cannot carry to from_double.
        for (int k = 0; k < 64; ++k) {
            const std::uint64_t p = std::uint64_t{1} << k;
            for (std::uint64_t u : {p - 1, p + 1, p + 2, ~p, ~p + 2}) out.push_back(static_cast<S>(u));
        }
        out.push_back(std::numeric_limits<S>::min());
        out.push_back(std::numeric_limits<S>::max());
    }
    return out;
}

// One element by the element rule (the kernels may report a value before
// rounding).
template <class S, class T>
CastResult convert_one(S x, RM mode, OptionalOutOfRange range, T& out) {
    CastSettings settings{mode, range};
    settings.kernels = false;
    return pair_conversion(element_index<S>, element_index<T>)(&x, &out, 1, settings);
}

enum class Verdict { Held, Inexact, Range };

template <class S, class T>
Verdict verdict(S x) {
    T nearest;
    if (!convert_one(x, RM::NearestEven, std::nullopt, nearest)) return Verdict::Range;
    for (RM mode : {RM::TowardsZero, RM::TowardsPositive, RM::TowardsNegative, RM::NearestAway}) {
        T other;
        if (!convert_one(x, mode, std::nullopt, other) || bytes_of(other) != bytes_of(nearest)) return Verdict::Inexact;
    }
    return Verdict::Held;
}

template <class S, class T>
CastError inexact_error(S x) {
    if constexpr (IntegerElement<S>) {
        return CastError::inexact_integer(x, element_index<T>);
    } else if constexpr (std::is_same_v<S, Float16>) {
        return CastError::inexact(float16_to_float64(x), element_index<T>);
    } else {
        return CastError::inexact(static_cast<double>(x), element_index<T>);
    }
}

template <class V>
Bytes bytes_of_run(const std::vector<V>& v) {
    const auto* first = reinterpret_cast<const unsigned char*>(v.data());
    return Bytes(first, first + v.size() * sizeof(V));
}

// The element rule for one element: its target's bytes, or its error.
struct Element {
    std::optional<CastError> error;
    Bytes bytes;
};

template <class S, class T>
Element element_rule(S x, OptionalOutOfRange range, const ScalarMap<S, T>& map) {
    if (const T* target = map.find(x)) return {std::nullopt, bytes_of(*target)};
    const Verdict v = verdict<S, T>(x);
    if (v == Verdict::Inexact) return {inexact_error<S, T>(x), {}};
    T out;
    if (CastResult r = convert_one(x, RM::NearestEven, v == Verdict::Range ? range : std::nullopt, out); !r) {
        return {r.error(), {}};
    }
    return {std::nullopt, bytes_of(out)};
}

template <class S, class T>
std::vector<Element> element_rules(const std::vector<S>& src, OptionalOutOfRange range, const ScalarMap<S, T>& map) {
    std::vector<Element> each;
    for (S x : src) each.push_back(element_rule(x, range, map));
    return each;
}

struct Outcome {
    std::optional<CastError> error;  // with its index
    Bytes bytes;
    bool kept = true;  // run with keep_after_failure
};

// The run as the element rule leaves it, in an output that starts as 0x5A
// bytes.
Outcome rule_run(const std::vector<Element>& each, std::size_t target_size) {
    Outcome want{std::nullopt, Bytes(each.size() * target_size, 0x5A)};
    for (std::size_t i = 0; i < each.size(); ++i) {
        if (each[i].error) {
            want.error = each[i].error->at(i);
            break;
        }
        std::copy(each[i].bytes.begin(), each[i].bytes.end(), want.bytes.begin() + i * target_size);
    }
    return want;
}

// A clean run's outcome with element `at` replaced by `e`.
Outcome with_element(const Outcome& clean, std::size_t at, const Element& e, std::size_t target_size) {
    Outcome want = clean;
    if (e.error) {
        want.error = e.error->at(at);
        std::fill(want.bytes.begin() + at * target_size, want.bytes.end(), 0x5A);
    } else {
        std::copy(e.bytes.begin(), e.bytes.end(), want.bytes.begin() + at * target_size);
    }
    return want;
}

// The run converted with "exact" into 0x5A bytes, and in place where the
// pair's elements are of one size.
template <class S, class T>
std::vector<Outcome> exact_runs(const std::vector<S>& src, OptionalOutOfRange range, const ScalarMap<S, T>& map) {
    CastConfig<S, T> config{RM::NearestEven, range, map, true};
    config.exact = true;
    std::vector<Outcome> got;
    std::vector<T> out(src.size());
    std::fill_n(reinterpret_cast<unsigned char*>(out.data()), out.size() * sizeof(T), 0x5A);
    const CastResult r = convert_slice<S, T>(src, out, config);
    got.push_back({r ? std::nullopt : std::optional(r.error()), bytes_of_run(out)});
    if constexpr (sizeof(S) == sizeof(T)) {
        // In place the elements from the failing one on keep their source bytes.
        std::vector<S> buffer = src;
        const std::span<T> self(reinterpret_cast<T*>(buffer.data()), buffer.size());
        const CastResult q = convert_slice<S, T>(std::span<const S>(buffer), self, config);
        Outcome in_place{q ? std::nullopt : std::optional(q.error()), bytes_of_run(buffer)};
        const std::size_t failed = q ? src.size() : q.error().index;
        const Bytes source = bytes_of_run(src);
        EXPECT_TRUE(std::equal(in_place.bytes.begin() + failed * sizeof(T), in_place.bytes.end(),
                               source.begin() + failed * sizeof(T)));
        std::fill(in_place.bytes.begin() + failed * sizeof(T), in_place.bytes.end(), 0x5A);
        got.push_back(in_place);
    }
    return got;
}

template <class S, class T>
void expect_as_rule(const std::vector<S>& src, OptionalOutOfRange range, const ScalarMap<S, T>& map,
                    const Outcome& want) {
    simd_test::on_every_tier([&](KernelTier) {
        std::vector<Outcome> runs = exact_runs(src, range, map);
        {
            // Without keep_after_failure a failing run may write past its
            // failing element; the error is the same.
            CastConfig<S, T> config{RM::NearestEven, range, map, false};
            config.exact = true;
            std::vector<T> out(src.size());
            const CastResult r = convert_slice<S, T>(src, out, config);
            runs.push_back({r ? std::nullopt : std::optional(r.error()), r ? bytes_of_run(out) : want.bytes, false});
        }
        for (const Outcome& got : runs) {
            ASSERT_EQ(got.error.has_value(), want.error.has_value())
                << (got.error ? got.error->message() : want.error->message());
            if (want.error && want.error->kind == CastError::Kind::Inexact) {
                EXPECT_EQ(got.error->kind, want.error->kind);
                EXPECT_EQ(got.error->index, want.error->index);
                EXPECT_EQ(got.error->message(), want.error->message());
            } else if (want.error) {
                // A range error, as the plain run reports it: a vector kernel
                // may name the value before rounding, or a NaN behind it.
                EXPECT_NE(got.error->kind, CastError::Kind::Inexact) << got.error->message();
                if (got.kept) {
                    EXPECT_EQ(got.error->written, want.error->index);
                }
            }
            ASSERT_EQ(got.bytes, want.bytes);
        }
    });
}

template <class Body>
void for_every_pair(Body body) {
    [&]<class... Ss>(TypeList<Ss...>) {
        ([&]<class S>(TypeTag<S>) {
            [&]<class... Ts>(TypeList<Ts...>) { (body(TypeTag<S>{}, TypeTag<Ts>{}), ...); }(ElementTypes{});
        }(TypeTag<Ss>{}), ...);
    }(ElementTypes{});
}

template <class S>
std::string pair_name(std::size_t target) {
    return std::string(dtype_key<S>) + " -> " + std::string(kDtypeKeys[target]);
}

// The block test is the element rule, on every value where holding turns
// and every value of the 16-bit types.
TEST(ExactTest, HoldsWhereEveryModeAgrees) {
    int tested = 0;
    for_every_pair([&]<class S, class T>(TypeTag<S>, TypeTag<T>) {
        if constexpr (may_round<S, T>) {
            std::vector<S> values = edge_values<S>();
            if constexpr (sizeof(S) == 2) {
                for (std::uint32_t b = 0; b < 0x10000; ++b) {
                    S v;
                    const auto bits = static_cast<std::uint16_t>(b);
                    std::memcpy(static_cast<void*>(&v), &bits, 2);
                    values.push_back(v);
                }
            }
            for (S x : values) {
                const Verdict v = verdict<S, T>(x);
                if (v == Verdict::Range) continue;
                ++tested;
                ASSERT_EQ((ExactTest<S, T>::holds(x)), v == Verdict::Held)
                    << pair_name<S>(element_index<T>) << ": " << inexact_error<S, T>(x).message();
            }
        } else {
            // The pairs without a test hold every value.
            for (S x : edge_values<S>()) {
                const Verdict v = verdict<S, T>(x);
                ASSERT_NE(v, Verdict::Inexact) << pair_name<S>(element_index<T>);
            }
        }
    });
    EXPECT_GT(tested, 0);
}

// One edge value among values every target holds, in each position in
// turn: the stretch's test must find it wherever its vector lane falls. A
// run of two stretches and a bit takes every 29th edge, in its later
// stretches too.
TEST(ExactRuns, OneEdgeValueAmongHeldOnes) {
    for_every_pair([&]<class S, class T>(TypeTag<S>, TypeTag<T>) {
        if constexpr (may_round<S, T>) {
            const std::vector<S> edges = edge_values<S>();
            // Several of the widest vectors, and past the 1024-element
            // pieces a float16 target is tested in.
            const std::size_t shorter = (std::is_same_v<T, Float16> ? 1024 : 256) + 37;
            for (const std::size_t n : {shorter, 2 * kExactStretchBytes / sizeof(S) + 37}) {
                std::vector<S> background(n);
                for (std::size_t i = 0; i < n; ++i) background[i] = from_double<S>(static_cast<double>(i % 101));
                for (OptionalOutOfRange range : kRanges) {
                    const Outcome held = rule_run(element_rules<S, T>(background, range, {}), sizeof(T));
                    for (std::size_t k = 0; k < edges.size(); k += n == shorter ? 1 : 29) {
                        std::vector<S> src = background;
                        const std::size_t at = (k * 997) % n;
                        src[at] = edges[k];
                        SCOPED_TRACE(pair_name<S>(element_index<T>) + " edge " + std::to_string(k) + " at " +
                                     std::to_string(at) + " of " + std::to_string(n) + " range " +
                                     std::to_string(range ? static_cast<int>(*range) : -1));
                        expect_as_rule<S, T>(src, range, {},
                                             with_element(held, at, element_rule<S, T>(edges[k], range, {}), sizeof(T)));
                        if (::testing::Test::HasFatalFailure()) return;
                    }
                }
            }
        }
    });
}

// Elements after a failure in a run: the widest vector's lanes of the
// smallest type, and then some.
constexpr std::size_t kPastFailure = 80;

// Every edge value of the pair in one run, failures of every kind mixed:
// the run fails at the first failing element whatever its reason, and once
// it is taken out, at the next. With a map, half the refused values and
// NaN are covered and never tested.
TEST(ExactRuns, EveryFailureInTurn) {
    for_every_pair([&]<class S, class T>(TypeTag<S>, TypeTag<T>) {
        const std::vector<S> edges = edge_values<S>();
        for (bool mapped : {false, true}) {
            ScalarMap<S, T> map;
            if (mapped) {
                bool take = false;
                for (S x : edges) {
                    if (verdict<S, T>(x) == Verdict::Inexact && (take = !take) && !map.find(x)) {
                        map.add(x, from_double<T>(7));
                    }
                }
                if constexpr (FloatElement<S>) map.add(from_double<S>(std::nan("")), from_double<T>(9));
            }
            for (OptionalOutOfRange range : kRanges) {
                SCOPED_TRACE(pair_name<S>(element_index<T>) + (mapped ? " mapped" : "") + " range " +
                             std::to_string(range ? static_cast<int>(*range) : -1));
                std::vector<S> src = edges;
                std::vector<Element> each = element_rules(src, range, map);
                for (;;) {
                    // A failing run is cut a little past its failure: what
                    // follows cannot matter, and the test stays linear.
                    Outcome want = rule_run(each, sizeof(T));
                    const std::size_t end =
                        want.error ? std::min(src.size(), want.error->index + 1 + kPastFailure) : src.size();
                    want.bytes.resize(end * sizeof(T));
                    expect_as_rule<S, T>(std::vector<S>(src.begin(), src.begin() + end), range, map, want);
                    if (::testing::Test::HasFatalFailure() || !want.error) break;
                    // On from the element after the failing one.
                    const auto next = static_cast<std::ptrdiff_t>(want.error->index + 1);
                    src.erase(src.begin(), src.begin() + next);
                    each.erase(each.begin(), each.begin() + next);
                }
            }
        }
    });
}

}  // namespace
}  // namespace quellon
