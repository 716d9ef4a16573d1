#include "checks.hpp"

#include <frameobject.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "Qelta/Ciphertext.hpp"
#include "Qelta/Context.hpp"
#include "noise.hpp"

namespace QeltaPy::InsightChecks {

namespace {

namespace I = Qelta::Insight;
using Qelta::Complex;

// The slots an object's message occupies: 2^logSlots of its stored values (the replicas of a smaller message
// count once).
struct Slots {
    const Complex* data = nullptr;
    std::size_t count = 0;
};

std::size_t occupied(std::uint64_t logSlots, std::size_t stored) {
    if (logSlots >= 63) return stored;
    return std::min<std::size_t>(stored, std::size_t{1} << logSlots);
}

// The first values of a replicated object are its stored replica's, when it is that long.
Slots leading(const Qelta::Polynomial& p, std::uint64_t logSlots) {
    const std::size_t count = occupied(logSlots, p.valueCount());
    if (count > p.values.size()) return {p.getData().data(), count};
    return {p.values.data(), count};
}

Slots slotsOf(const I::Ref& r) {
    switch (r.kind) {
        case I::Kind::Ciphertext: {
            const auto& c = *static_cast<const Qelta::Ciphertext*>(r.object);
            return leading(c.impl(), c.getLogSlots());
        }
        case I::Kind::Plaintext: {
            const auto& p = *static_cast<const Qelta::Plaintext*>(r.object);
            return leading(p.impl(), p.getLogSlots());
        }
        case I::Kind::Message: {
            const auto& m = *static_cast<const Qelta::Message*>(r.object);
            return {m.getData().data(), m.getData().size()};
        }
        case I::Kind::Constant: return {static_cast<const Complex*>(r.object), 1};
        default: return {};
    }
}

// One fast pass over a message's slots: the range of the real and imaginary parts and whether any part is
// NaN. Most checks pass on these alone; only a failing one looks at the slots one by one.
struct Range {
    double reLo = std::numeric_limits<double>::infinity(), reHi = -std::numeric_limits<double>::infinity();
    double imLo = std::numeric_limits<double>::infinity(), imHi = -std::numeric_limits<double>::infinity();
    bool nan = false;
    double maxAbs() const { return std::max(std::max(reHi, -reLo), std::max(imHi, -imLo)); }
    bool finite() const { return !nan && maxAbs() <= std::numeric_limits<double>::max(); }
};

Range scan(const Slots& x) {
    Range r;
    const double* d = reinterpret_cast<const double*>(x.data);
    const std::size_t n = x.count;
#if defined(__SSE2__)
    // (re, im) pairs: lane 0 the real parts, lane 1 the imaginary parts. min/max keep the accumulator where the
    // value is NaN; the unordered compare records it.
    __m128d lo0 = _mm_set1_pd(r.reLo), lo1 = lo0, hi0 = _mm_set1_pd(r.reHi), hi1 = hi0;
    __m128d bad = _mm_setzero_pd();
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const __m128d a = _mm_loadu_pd(d + 2 * i), b = _mm_loadu_pd(d + 2 * i + 2);
        lo0 = _mm_min_pd(a, lo0);
        hi0 = _mm_max_pd(a, hi0);
        lo1 = _mm_min_pd(b, lo1);
        hi1 = _mm_max_pd(b, hi1);
        bad = _mm_or_pd(bad, _mm_or_pd(_mm_cmpunord_pd(a, a), _mm_cmpunord_pd(b, b)));
    }
    for (; i < n; ++i) {
        const __m128d a = _mm_loadu_pd(d + 2 * i);
        lo0 = _mm_min_pd(a, lo0);
        hi0 = _mm_max_pd(a, hi0);
        bad = _mm_or_pd(bad, _mm_cmpunord_pd(a, a));
    }
    double lo[2], hi[2];
    _mm_storeu_pd(lo, _mm_min_pd(lo0, lo1));
    _mm_storeu_pd(hi, _mm_max_pd(hi0, hi1));
    r.reLo = lo[0];
    r.imLo = lo[1];
    r.reHi = hi[0];
    r.imHi = hi[1];
    r.nan = _mm_movemask_pd(bad) != 0;
#else
    for (std::size_t i = 0; i < n; ++i) {
        const double a = d[2 * i], b = d[2 * i + 1];
        r.reLo = a < r.reLo ? a : r.reLo;
        r.reHi = a > r.reHi ? a : r.reHi;
        r.imLo = b < r.imLo ? b : r.imLo;
        r.imHi = b > r.imHi ? b : r.imHi;
        r.nan = r.nan || a != a || b != b;
    }
#endif
    return r;
}

std::string number(double v) {
    if (std::isnan(v)) return "nan";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.6g", v);
    return buffer;
}

std::string value(const Complex& z) {
    if (z.imag() == 0.0 || (std::isnan(z.real()) && std::isnan(z.imag()))) return number(z.real());
    return "(" + number(z.real()) + (z.imag() < 0 || std::isnan(z.imag()) ? "" : "+") + number(z.imag()) + "j)";
}

// "file.py:12" of the Python line that called into the library.
std::string where() {
    PyFrameObject* frame = PyEval_GetFrame();
    if (frame == nullptr) return "(no Python caller)";
    PyCodeObject* code = PyFrame_GetCode(frame);
    std::string file = py::str(code->co_filename);
    Py_DECREF(code);
    const std::size_t slash = file.find_last_of('/');
    if (slash != std::string::npos) file = file.substr(slash + 1);
    return file + ":" + std::to_string(PyFrame_GetLineNumber(frame));
}

// A warning attributed to the Python line that called into the library (so the warnings filters apply per
// call site), or in strict mode the error.
void report(const Settings& s, const std::string& text) {
    if (s.strict) {
        PyErr_SetString(s.error.ptr(), text.c_str());
        throw py::error_already_set();
    }
    if (PyErr_WarnEx(s.warning.ptr(), text.c_str(), 1) != 0) throw py::error_already_set();
}

// Under an error model, how far the inputs of the approximation being entered may lie from their exact values,
// per unit of max(1, |value|): a value within that of the domain is in it up to the model's own error. 0 without
// a model, where every bound is as written.
thread_local double tolerance = 0.0;

double widened(double bound, double sign) {
    return tolerance == 0.0 ? bound : bound + sign * tolerance * std::max(1.0, std::fabs(bound));
}
double imaginaryLimit(double re) { return 1e-6 + (tolerance == 0.0 ? 0.0 : tolerance * std::max(1.0, std::fabs(re))); }

// A closed or open interval of the real line, as the algorithm documents it.
struct Domain {
    double lo, hi;
    bool loOpen = false, hiOpen = false;
    std::string text() const {
        return std::string(loOpen ? "(" : "[") + number(lo) + ", " + number(hi) + (hiOpen ? ")" : "]");
    }
    // How far z lies outside (0 inside); NaN and an imaginary part count as outside.
    double distance(const Complex& z) const {
        const double x = z.real();
        if (!std::isfinite(x) || std::isnan(z.imag())) return std::numeric_limits<double>::infinity();
        double d = std::fabs(z.imag()) > imaginaryLimit(x) ? std::fabs(z.imag()) : 0.0;
        const double low = widened(lo, -1.0), high = widened(hi, 1.0);
        if (x < low || (loOpen && x == low)) d = std::max(d, low - x + (x == low ? 1e-300 : 0.0));
        if (x > high || (hiOpen && x == high)) d = std::max(d, x - high + (x == high ? 1e-300 : 0.0));
        return d;
    }
};

struct Outside {
    std::size_t count = 0;
    std::size_t worst = 0;
    double worstDistance = -1.0;
    Complex worstValue;
    void add(std::size_t i, const Complex& z, double d) {
        if (d <= 0.0) return;
        ++count;
        if (d > worstDistance) {
            worstDistance = d;
            worst = i;
            worstValue = z;
        }
    }
};

void judge(const Settings& s, const char* name, const Outside& o, std::size_t slots, const std::string& what,
           const std::string& domain) {
    if (o.count == 0) return;
    report(s, std::string(name) + ": " + std::to_string(o.count) + " of " + std::to_string(slots) + " slots" + what +
                  " outside " + domain + " (worst: slot " + std::to_string(o.worst) + " = " + value(o.worstValue) +
                  ") at " + where());
}

void checkValues(const Settings& s, const char* name, const Slots& x, const Domain& d) {
    const Range r = scan(x);
    const double low = widened(d.lo, -1.0), high = widened(d.hi, 1.0);
    if (x.count == 0 || (!r.nan && r.reLo >= low && r.reHi <= high && (!d.loOpen || r.reLo > low) &&
                         (!d.hiOpen || r.reHi < high) && std::max(r.imHi, -r.imLo) <= imaginaryLimit(0.0)))
        return;
    Outside o;
    for (std::size_t i = 0; i < x.count; ++i) o.add(i, x.data[i], d.distance(x.data[i]));
    judge(s, name, o, x.count, "", d.text());
}

void checkDifferences(const Settings& s, const char* name, const Slots& a, const Slots& b, const Domain& d) {
    Outside o;
    const std::size_t n = std::min(a.count, b.count);
    for (std::size_t i = 0; i < n; ++i) {
        const Complex z(a.data[i].real() - b.data[i].real(), a.data[i].imag() - b.data[i].imag());
        o.add(i, z, d.distance(z));
    }
    judge(s, name, o, n, " (op1 - op2)", d.text());
}

// Integers up to the bound: the distance to the nearest integer, or beyond the bound.
void checkIntegers(const Settings& s, const char* name, const Slots& x, const Complex* minus, double bound) {
    Outside o;
    for (std::size_t i = 0; i < x.count; ++i) {
        Complex z = x.data[i];
        if (minus != nullptr) z = Complex(z.real() - minus[i].real(), z.imag() - minus[i].imag());
        const double re = z.real();
        double d = std::numeric_limits<double>::infinity();
        if (std::isfinite(re) && !std::isnan(z.imag())) {
            const double fraction = std::fabs(re - std::round(re)), limit = imaginaryLimit(re);
            d = std::max(fraction > limit ? fraction : 0.0, std::fabs(z.imag()) > limit ? 1.0 : 0.0);
        }
        if (std::fabs(re) > widened(bound, 1.0)) d = std::max(d, std::fabs(re) - bound);
        o.add(i, z, d);
    }
    judge(s, name, o, x.count, minus != nullptr ? " (op1 - op2)" : "",
          "the integers in [-" + number(bound) + ", " + number(bound) + "]");
}

// Inputs above the encryption level: the Newton schedules are sized by it and fail part-way.
void checkNewtonLevel(const Settings& s, const char* name, const I::Ref& input) {
    if (input.kind != I::Kind::Ciphertext) return;
    const auto& c = *static_cast<const Qelta::Ciphertext*>(input.object);
    const std::uint64_t top = c.getContext()->getEncryptionLevel();
    if (c.getLevel() <= top) return;
    report(s, std::string(name) + ": the input is at level " + std::to_string(c.getLevel()) +
                  ", above the encryption level " + std::to_string(top) +
                  ", where its Newton schedule fails part-way; level_down it to " + std::to_string(top) +
                  " first (at " + where() + ")");
}

constexpr double kEqualityBound = 70.0;

}  // namespace

void enter(const Settings& s, const char* name, const I::Ref* inputs, std::size_t inputCount, const double* p,
           std::size_t parameterCount) {
    if (inputCount == 0) return;
    // A difference op1 - op2 carries the errors of both.
    const double tol =
        InsightNoise::toleranceOf(inputs[0]) + (inputCount > 1 ? InsightNoise::toleranceOf(inputs[1]) : 0.0);
    const struct Tolerance {
        explicit Tolerance(double t) { tolerance = t; }
        ~Tolerance() { tolerance = 0.0; }
    } scoped(tol);
    const std::string n(name);
    const auto param = [&](std::size_t i, double fallback) { return i < parameterCount ? p[i] : fallback; };
    const Slots x = slotsOf(inputs[0]);
    if (n == "sign" || n == "relu") {
        checkValues(s, name, x, {-1.0, 1.0});
    } else if (n == "compare" || n == "min_max") {
        checkDifferences(s, name, x, slotsOf(inputs[1]), {-1.0, 1.0});
    } else if (n == "discrete_equal_zero") {
        checkIntegers(s, name, x, nullptr, kEqualityBound);
    } else if (n == "discrete_equal") {
        const Slots y = slotsOf(inputs[1]);
        checkIntegers(s, name, {x.data, std::min(x.count, y.count)}, y.data, kEqualityBound);
    } else if (n == "inverse" || n == "sqrt_inverse") {
        checkNewtonLevel(s, name, inputs[0]);
        const bool greater = param(0, 1.0) != 0.0;
        const double init = param(1, 0.0);
        const double top = n == "inverse" ? 1.0 / init : 1.0 / (init * init);
        checkValues(s, name, x, greater ? Domain{1.0, top} : Domain{0.0, 1.0, true, true});
    } else if (n == "inverse_wide") {
        // Each extension step x - 4/27 g x^3 maps [0, 1.5/sqrt(g)] onto [0, 1/sqrt(g)]: the first one, with
        // 1/sqrt(g) = rate^n / (4 init), bounds what reaches the Newton iteration's [1, 1/init].
        const double init = param(0, 0.0), rate = param(1, 1.0), steps = param(2, 0.0);
        checkValues(s, name, x, {1.0, steps > 0 ? 0.375 * std::pow(rate, steps) / init : 1.0 / init});
    } else if (n == "sqrt") {
        checkValues(s, name, x, {0.0, 3.0, true, true});
    } else if (n == "sigmoid") {
        const double r = param(0, 8.0) > 8.0 ? 16.0 : 8.0;
        checkValues(s, name, x, {-r, r});
    } else if (n == "sigmoid_wide") {
        const double r = param(0, 27.0);
        checkValues(s, name, x, {-r, r});
    } else if (n == "log_e" || n == "log_2" || n == "log_10" || n == "log") {
        checkNewtonLevel(s, name, inputs[0]);
        const double range = std::pow(2.0, param(1, 18.0));
        checkValues(s, name, x, param(0, 1.0) != 0.0 ? Domain{1.0, range} : Domain{1.0 / range, 1.0});
    } else if (n == "sort") {
        checkValues(s, name, x, {-1.0, 1.0});
        // Each aligned block of 2^ceil(log2 n) slots is sorted by comparisons of its values' differences.
        const double count = param(0, 1.0);
        std::size_t block = 1;
        while (static_cast<double>(block) < count) block *= 2;
        Outside o;
        for (std::size_t start = 0; start + block <= x.count; start += block) {
            std::size_t lo = start, hi = start;
            for (std::size_t i = start; i < start + block; ++i) {
                if (x.data[i].real() < x.data[lo].real()) lo = i;
                if (x.data[i].real() > x.data[hi].real()) hi = i;
            }
            const double spread = x.data[hi].real() - x.data[lo].real();
            if (spread > 1.0) o.add(hi, Complex(spread, 0.0), spread - 1.0);
        }
        if (o.count != 0)
            report(s, std::string(name) + ": " + std::to_string(o.count) + " blocks of " + std::to_string(block) +
                          " slots whose values lie more than 1 apart (worst: a spread of " +
                          number(o.worstValue.real()) + ", its largest value at slot " + std::to_string(o.worst) +
                          "); pairwise differences must lie in [-1, 1] at " + where());
    }
}

namespace {

struct Summary {
    std::size_t nonFinite = 0, large = 0, slots = 0, first = 0, largest = 0;
    double maxAbs = 0.0;
    Complex firstValue, largestValue;
};

Summary summarise(const Slots& x, double bound) {
    Summary m;
    m.slots = x.count;
    const Range r = scan(x);
    if (r.finite() && r.maxAbs() <= bound) {  // the common case: nothing to name
        m.maxAbs = x.count == 0 ? 0.0 : r.maxAbs();
        return m;
    }
    for (std::size_t i = 0; i < x.count; ++i) {
        const Complex& z = x.data[i];
        const double a = std::max(std::fabs(z.real()), std::fabs(z.imag()));
        if (!(a <= std::numeric_limits<double>::max())) {  // NaN or infinity
            if (m.nonFinite++ == 0) {
                m.first = i;
                m.firstValue = z;
            }
            continue;
        }
        if (a > bound) ++m.large;
        if (a > m.maxAbs) {
            m.maxAbs = a;
            m.largest = i;
            m.largestValue = z;
        }
    }
    return m;
}

void resultChecks(const Settings& s, const char* name, const I::Ref* results, std::size_t count, bool operandsNonFinite,
                  double operandsMax) {
    for (std::size_t r = 0; r < count; ++r) {
        const Summary m = summarise(slotsOf(results[r]), s.maxAbs);
        const std::string which = count > 1 ? " (result " + std::to_string(r + 1) + ")" : "";
        if (m.nonFinite != 0 && !operandsNonFinite)
            report(s, std::string(name) + which + ": " + std::to_string(m.nonFinite) + " of " +
                          std::to_string(m.slots) + " result slots are not finite (first: slot " +
                          std::to_string(m.first) + " = " + value(m.firstValue) + ") at " + where());
        if (m.large != 0 && operandsMax <= s.maxAbs)
            report(s, std::string(name) + which + ": " + std::to_string(m.large) + " of " + std::to_string(m.slots) +
                          " result slots exceed " + number(s.maxAbs) + " in magnitude (largest: slot " +
                          std::to_string(m.largest) + " = " + value(m.largestValue) + ") at " + where());
    }
}

}  // namespace

void leave(const Settings& s, const char* name, const I::Ref* outputs, std::size_t outputCount) {
    resultChecks(s, name, outputs, outputCount, false, 0.0);
}

Operands begin(const Settings& s, const char* name, const I::Ref* operands, std::size_t count) {
    Operands o;
    for (std::size_t i = 0; i < count; ++i) {
        const I::Ref& r = operands[i];
        if (r.kind == I::Kind::Ciphertexts) {
            for (const Qelta::Ciphertext& c : *static_cast<const std::vector<Qelta::Ciphertext>*>(r.object)) {
                const Summary m = summarise(slotsOf(I::Ref(c)), s.maxAbs);
                o.nonFinite = o.nonFinite || m.nonFinite != 0;
                o.maxAbs = std::max(o.maxAbs, m.maxAbs);
            }
            continue;
        }
        if (r.kind == I::Kind::CiphertextPointers) {
            for (const Qelta::Ciphertext* c : *static_cast<const std::vector<const Qelta::Ciphertext*>*>(r.object)) {
                const Summary m = summarise(slotsOf(I::Ref(*c)), s.maxAbs);
                o.nonFinite = o.nonFinite || m.nonFinite != 0;
                o.maxAbs = std::max(o.maxAbs, m.maxAbs);
            }
            continue;
        }
        const Summary m = summarise(slotsOf(r), s.maxAbs);
        o.nonFinite = o.nonFinite || m.nonFinite != 0;
        o.maxAbs = std::max(o.maxAbs, m.maxAbs);
    }
    // mult applies a constant within 1e-8 of a Gaussian integer as that integer, without a level.
    if (std::string(name) == "mult" && count == 2 && operands[0].kind == I::Kind::Ciphertext &&
        operands[1].kind == I::Kind::Constant) {
        const Complex z = *static_cast<const Complex*>(operands[1].object);
        const double X = std::round(z.real()), Y = std::round(z.imag());
        const bool gaussian = std::isfinite(z.real()) && std::isfinite(z.imag()) && std::fabs(z.real() - X) <= 1e-8 &&
                              std::fabs(z.imag() - Y) <= 1e-8;
        if (gaussian && (z.real() != X || z.imag() != Y))
            report(s, "mult: the constant " + value(z) + " lies within 1e-8 of the Gaussian integer " +
                          value(Complex(X, Y)) + " and is applied as that integer (no level is used) at " + where());
    }
    return o;
}

void end(const Settings& s, const char* name, const Operands& before, const I::Ref* results, std::size_t count) {
    resultChecks(s, name, results, count, before.nonFinite, before.maxAbs);
}

}  // namespace QeltaPy::InsightChecks
