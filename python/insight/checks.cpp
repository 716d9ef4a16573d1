#include "checks.hpp"

#include <frameobject.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Qelta/Ciphertext.hpp"
#include "Qelta/Context.hpp"
#include "eval/CpuFeatures.hpp"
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

#if defined(__SSE2__)
// One pass over (re, im) pairs, in registers whose lane 0 holds the real parts and lane 1 the imaginary parts:
// the least and the greatest part of each (their signs cleared first when `magnitude`), from the bounds given,
// and whether any part is NaN. min/max keep the accumulator where the value is NaN; the unordered compare
// records it. Several accumulators: one chain of min/max is bound by their latency.
#if defined(__x86_64__) && defined(__GNUC__)
#define QELTA_CHECKS_AVX2 1
// The bulk in 256-bit registers (two pairs each, eight pairs a step); returns the pairs it covered.
__attribute__((target("avx2"))) std::size_t extremesAvx2(const double* d, std::size_t n, bool magnitude, double* lo,
                                                         double* hi, bool& nan) {
    const __m256d mask = _mm256_castsi256_pd(_mm256_set1_epi64x(magnitude ? 0x7fffffffffffffffLL : -1LL));
    __m256d lo0 = _mm256_set_pd(lo[1], lo[0], lo[1], lo[0]), lo1 = lo0, lo2 = lo0, lo3 = lo0;
    __m256d hi0 = _mm256_set_pd(hi[1], hi[0], hi[1], hi[0]), hi1 = hi0, hi2 = hi0, hi3 = hi0;
    __m256d bad = _mm256_setzero_pd();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256d a = _mm256_and_pd(_mm256_loadu_pd(d + 2 * i), mask);
        const __m256d b = _mm256_and_pd(_mm256_loadu_pd(d + 2 * i + 4), mask);
        const __m256d c = _mm256_and_pd(_mm256_loadu_pd(d + 2 * i + 8), mask);
        const __m256d e = _mm256_and_pd(_mm256_loadu_pd(d + 2 * i + 12), mask);
        lo0 = _mm256_min_pd(a, lo0);
        hi0 = _mm256_max_pd(a, hi0);
        lo1 = _mm256_min_pd(b, lo1);
        hi1 = _mm256_max_pd(b, hi1);
        lo2 = _mm256_min_pd(c, lo2);
        hi2 = _mm256_max_pd(c, hi2);
        lo3 = _mm256_min_pd(e, lo3);
        hi3 = _mm256_max_pd(e, hi3);
        // Unordered when either is NaN: one compare for two registers.
        bad = _mm256_or_pd(bad, _mm256_or_pd(_mm256_cmp_pd(a, b, _CMP_UNORD_Q), _mm256_cmp_pd(c, e, _CMP_UNORD_Q)));
    }
    lo0 = _mm256_min_pd(_mm256_min_pd(lo0, lo1), _mm256_min_pd(lo2, lo3));
    hi0 = _mm256_max_pd(_mm256_max_pd(hi0, hi1), _mm256_max_pd(hi2, hi3));
    _mm_storeu_pd(lo, _mm_min_pd(_mm256_castpd256_pd128(lo0), _mm256_extractf128_pd(lo0, 1)));
    _mm_storeu_pd(hi, _mm_max_pd(_mm256_castpd256_pd128(hi0), _mm256_extractf128_pd(hi0, 1)));
    nan = _mm256_movemask_pd(bad) != 0;
    return i;
}

bool hasAvx2() {
    static const bool has = Qelta::detail::cpuHasAvx2();
    return has;
}
#endif

bool extremes(const double* d, std::size_t n, bool magnitude, double* lo, double* hi) {
    std::size_t i = 0;
    bool nan = false;
#if defined(QELTA_CHECKS_AVX2)
    if (hasAvx2()) i = extremesAvx2(d, n, magnitude, lo, hi, nan);
#endif
    const __m128d mask = _mm_castsi128_pd(_mm_set1_epi64x(magnitude ? 0x7fffffffffffffffLL : -1LL));
    __m128d lo0 = _mm_loadu_pd(lo), lo1 = lo0, lo2 = lo0, lo3 = lo0;
    __m128d hi0 = _mm_loadu_pd(hi), hi1 = hi0, hi2 = hi0, hi3 = hi0;
    __m128d bad = _mm_setzero_pd();
    for (; i + 4 <= n; i += 4) {
        const __m128d a = _mm_and_pd(_mm_loadu_pd(d + 2 * i), mask);
        const __m128d b = _mm_and_pd(_mm_loadu_pd(d + 2 * i + 2), mask);
        const __m128d c = _mm_and_pd(_mm_loadu_pd(d + 2 * i + 4), mask);
        const __m128d e = _mm_and_pd(_mm_loadu_pd(d + 2 * i + 6), mask);
        lo0 = _mm_min_pd(a, lo0);
        hi0 = _mm_max_pd(a, hi0);
        lo1 = _mm_min_pd(b, lo1);
        hi1 = _mm_max_pd(b, hi1);
        lo2 = _mm_min_pd(c, lo2);
        hi2 = _mm_max_pd(c, hi2);
        lo3 = _mm_min_pd(e, lo3);
        hi3 = _mm_max_pd(e, hi3);
        bad = _mm_or_pd(bad, _mm_or_pd(_mm_cmpunord_pd(a, b), _mm_cmpunord_pd(c, e)));
    }
    for (; i < n; ++i) {
        const __m128d a = _mm_and_pd(_mm_loadu_pd(d + 2 * i), mask);
        lo0 = _mm_min_pd(a, lo0);
        hi0 = _mm_max_pd(a, hi0);
        bad = _mm_or_pd(bad, _mm_cmpunord_pd(a, a));
    }
    _mm_storeu_pd(lo, _mm_min_pd(_mm_min_pd(lo0, lo1), _mm_min_pd(lo2, lo3)));
    _mm_storeu_pd(hi, _mm_max_pd(_mm_max_pd(hi0, hi1), _mm_max_pd(hi2, hi3)));
    return nan || _mm_movemask_pd(bad) != 0;
}
#endif

Range scan(const Slots& x) {
    Range r;
    const double* d = reinterpret_cast<const double*>(x.data);
    const std::size_t n = x.count;
#if defined(__SSE2__)
    double lo[2] = {r.reLo, r.imLo}, hi[2] = {r.reHi, r.imHi};
    r.nan = extremes(d, n, false, lo, hi);
    r.reLo = lo[0];
    r.imLo = lo[1];
    r.reHi = hi[0];
    r.imHi = hi[1];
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

// What a check found: a stable text per function and kind (so that Python's warnings filters show it once per
// call site), and the figures that vary from call to call as attributes of the warning.
struct Finding {
    std::string function;
    std::string kind;     // "domain", "not_finite", "max_abs", "constant", "level", "bootstrap_range"
    std::string summary;  // the stable text
    std::string detail;   // the figures in words, for the strict error
    std::size_t outside = 0, slots = 0, worst = 0;
    bool hasWorst = false;
    Complex worstValue;
    std::string domain;
};

thread_local bool enteredWithFinding = false;  // the outermost approximation's entry reported its inputs

// The finding as a warning attributed to the Python line that called into the library, or in strict mode
// as the error; open recordings take note of it either way.
void report(const Settings& s, const Finding& f) {
    py::dict attributes;
    attributes["function"] = f.function;
    attributes["kind"] = f.kind;
    attributes["outside"] = f.outside;
    attributes["slots"] = f.slots;
    attributes["worst_index"] = f.hasWorst ? py::object(py::int_(f.worst)) : py::object(py::none());
    attributes["worst_value"] =
        !f.hasWorst ? py::object(py::none())
        : f.worstValue.imag() == 0
            ? py::object(py::float_(f.worstValue.real()))
            : py::reinterpret_steal<py::object>(PyComplex_FromDoubles(f.worstValue.real(), f.worstValue.imag()));
    attributes["domain"] = f.domain;
    const std::string text = f.detail + " at " + where();
    attributes["detail"] = text;
    py::object found = py::module_::import("qeltasim.insight.checks").attr("_found");
    if (s.strict) {
        py::object error = s.error(text, **attributes);
        found(error);
        PyErr_SetObject(s.error.ptr(), error.ptr());
        throw py::error_already_set();
    }
    py::object warning = s.warning(f.summary, **attributes);
    found(warning);
    // A Warning instance carries its own category; the registry keys on its text and the caller's line.
    py::module_::import("warnings").attr("warn")(warning, py::none(), 1);
}

// Under an error model, how far the inputs of the approximation being entered may lie from their exact values,
// per unit of max(1, |value|): a value within that of the domain is in it up to the model's own error. 0 without
// a model, where every bound is as written.
thread_local double tolerance = 0.0;

double widened(double bound, double sign) {
    return tolerance == 0.0 ? bound : bound + sign * tolerance * std::max(1.0, std::fabs(bound));
}
double imaginaryLimit(double re) { return 1e-6 + (tolerance == 0.0 ? 0.0 : tolerance * std::max(1.0, std::fabs(re))); }

// An interval of the real line, closed or open at either end; `zero` adds 0 itself, `empty` leaves nothing.
struct Domain {
    double lo = 0.0, hi = 0.0;
    bool loOpen = false, hiOpen = false;
    bool zero = false, symmetric = false, empty = false;  // symmetric: [lo, hi] and [-hi, -lo]
    std::string text() const {
        if (empty) return zero ? "{0}" : "no input";
        if (symmetric && lo <= 0.0) return "[" + number(-hi) + ", " + number(hi) + "]";
        const std::string part =
            std::string(loOpen ? "(" : "[") + number(lo) + ", " + number(hi) + (hiOpen ? ")" : "]");
        const std::string both = symmetric ? "[" + number(-hi) + ", " + number(-lo) + "] and " + part : part;
        return zero && lo > 0.0 ? "0, " + both : both;
    }
    bool inside(double x) const {
        if (zero && x == 0.0) return true;
        if (empty) return false;
        if (symmetric && x < 0) x = -x;
        const double low = widened(lo, -1.0), high = widened(hi, 1.0);
        return (loOpen ? x > low : x >= low) && (hiOpen ? x < high : x <= high);
    }
    // How far z lies outside (0 inside); NaN and an imaginary part count as outside.
    double distance(const Complex& z) const {
        const double x = z.real();
        if (!std::isfinite(x) || std::isnan(z.imag())) return std::numeric_limits<double>::infinity();
        double d = std::fabs(z.imag()) > imaginaryLimit(x) ? std::fabs(z.imag()) : 0.0;
        if (inside(x)) return d;
        // Outside by at least the least positive amount (an open end's own value is outside by 0).
        const double least = std::numeric_limits<double>::denorm_min();
        if (empty) return std::max({d, std::fabs(x), least});
        const double a = symmetric ? std::fabs(x) : x;
        return std::max({d, widened(lo, -1.0) - a, a - widened(hi, 1.0), least});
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
    enteredWithFinding = true;
    Finding f;
    f.function = name;
    f.kind = "domain";
    f.summary = std::string(name) + ": input slots" + what +
                " outside the domain where it reaches its accuracy (see the warning's outside, worst_index, "
                "worst_value and domain)";
    f.detail = std::string(name) + ": " + std::to_string(o.count) + " of " + std::to_string(slots) + " slots" + what +
               " outside " + domain + " (worst: slot " + std::to_string(o.worst) + " = " + value(o.worstValue) + ")";
    f.outside = o.count;
    f.slots = slots;
    f.worst = o.worst;
    f.hasWorst = true;
    f.worstValue = o.worstValue;
    f.domain = domain;
    report(s, f);
}

// One fast pass for a domain symmetric about 0: the smallest and the largest magnitude of the real parts, the
// largest of the imaginary parts, and whether any part is NaN.
struct Magnitudes {
    double smallest = INFINITY, largest = 0.0, imaginary = 0.0;
    bool nan = false;
};

Magnitudes magnitudes(const Slots& x) {
    Magnitudes m;
    const double* d = reinterpret_cast<const double*>(x.data);
    const std::size_t n = x.count;
    std::size_t i = 0;
#if defined(__SSE2__)
    double lo[2] = {m.smallest, m.smallest}, hi[2] = {m.largest, m.imaginary};
    m.nan = extremes(d, n, true, lo, hi);
    m.smallest = lo[0];
    m.largest = hi[0];
    m.imaginary = hi[1];
    i = n;
#endif
    for (; i < n; ++i) {
        const double re = std::fabs(d[2 * i]), im = std::fabs(d[2 * i + 1]);
        m.nan = m.nan || re != re || im != im;
        m.smallest = re < m.smallest ? re : m.smallest;
        m.largest = re > m.largest ? re : m.largest;
        m.imaginary = im > m.imaginary ? im : m.imaginary;
    }
    return m;
}

// `exact`, when given, decides a real value outside the interval slot by slot (the sign's accurate set has
// gaps for some arguments: the interval is its run around 1, and the values beyond it are run one by one).
using Exact = std::function<bool(double)>;

bool outside(const Domain& d, const Complex& z, const Exact& exact) {
    const bool real = std::fabs(z.imag()) <= imaginaryLimit(z.real());
    if (real && d.inside(z.real())) return false;
    return !(exact && real && std::isfinite(z.real()) && exact(z.real()));
}

void checkValues(const Settings& s, const char* name, const Slots& x, const Domain& d, const Exact& exact = {}) {
    if (x.count == 0) return;
    // One pass decides most calls: both ends inside an interval, or every magnitude inside a symmetric pair
    // (a 0 among them, or anything else, is looked at slot by slot).
    if (d.symmetric) {
        const Magnitudes m = magnitudes(x);
        if (!d.empty && !m.nan && m.imaginary <= imaginaryLimit(0.0) && m.smallest != 0.0 && d.inside(m.smallest) &&
            d.inside(m.largest))
            return;
    } else {
        const Range r = scan(x);
        if (!d.empty && !r.nan && std::max(r.imHi, -r.imLo) <= imaginaryLimit(0.0) && d.inside(r.reLo) &&
            d.inside(r.reHi))
            return;
    }
    Outside o;
    for (std::size_t i = 0; i < x.count; ++i)
        if (outside(d, x.data[i], exact)) o.add(i, x.data[i], d.distance(x.data[i]));
    judge(s, name, o, x.count, "", d.text());
}

void checkDifferences(const Settings& s, const char* name, const Slots& a, const Slots& b, const Domain& d,
                      const Exact& exact = {}) {
    Outside o;
    const std::size_t n = std::min(a.count, b.count);
    for (std::size_t i = 0; i < n; ++i) {
        const Complex z(a.data[i].real() - b.data[i].real(), a.data[i].imag() - b.data[i].imag());
        if (outside(d, z, exact)) o.add(i, z, d.distance(z));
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
    Finding f;
    f.function = name;
    f.kind = "level";
    f.summary = std::string(name) +
                ": the input is above the encryption level, where its Newton schedule fails part-way; level_down "
                "it to the encryption level first";
    f.detail = std::string(name) + ": the input is at level " + std::to_string(c.getLevel()) +
               ", above the encryption level " + std::to_string(top) +
               ", where its Newton schedule fails part-way; level_down it to " + std::to_string(top) + " first";
    f.domain = "levels up to " + std::to_string(top);
    report(s, f);
}

// ---- The domains: the inputs on which each algorithm, with this call's arguments, reaches its accuracy. ----

// The accuracy each domain is sized for (absolute unless said otherwise).
constexpr double kSignAccuracy = 1e-12;        // sign, compare, min_max, sort: |result - sign| (or the 0/1 step)
constexpr double kInverseAccuracy = 1e-9;      // inverse, sqrt_inverse: relative
constexpr double kWideInverseAccuracy = 1e-4;  // inverse_wide, relative: the extension bends the input
constexpr double kSqrtAccuracy = 1e-12;        // sqrt
// The logarithms, 1e-8 in natural-log units: the eighth root's ln(x y^8) gets 2e-9 of it, its series and the
// rounding of its steps the rest.
constexpr double kEighthRootAccuracy = 2e-9;
constexpr double kSigmoidWideAccuracy = 1e-3;    // sigmoid_wide against 1/(1 + e^(-27 op / domain_range))
constexpr double kMiniMaxSigmoidError = 2.1e-4;  // its final series against the logistic function on [-1, 1]
constexpr double kEqualityBound = 70.0;          // the Taylor terms' range: 71 no longer comes back finite
constexpr double kSeriesLogHigh = 16777216.0;    // 2^24: the logarithm's series covers eighth roots in [1/8, 1]
constexpr std::uint64_t kIterationCap = 4096;    // beyond this many steps a bound is taken as the cap's

// Narrows [good, bad] (either way round) to the boundary between them, halving on a log scale.
template <class Good>
double boundary(const Good& good, double in, double out) {
    for (int i = 0; i < 80 && in != out; ++i) {
        const double m = in * std::sqrt(out / in);
        if (m == in || m == out) break;
        (good(m) ? in : out) = m;
    }
    return in;
}

// The accurate inputs as a run of a log-spaced grid, its ends refined. With a reference point: the run that holds
// it, walked outward in steps of 1% (that many steps cover a factor of 4e8; beyond it the steps grow, so that
// large iteration counts stay cheap); where absolute accuracy is trivially met by tiny values with tiny results,
// those stay outside. Without one: the longest run of a grid of 10% steps over (lo, hi]. The accurate sets are
// intervals for the usual arguments; a gap narrower than the steps goes unseen.
template <class Good>
Domain accurateRun(const Good& good, double lo, double hi, double reference = 0.0) {
    Domain d;
    double a = 0, b = 0, outA = 0, outB = 0;
    if (reference > 0.0) {
        if (!good(reference)) {
            d.empty = true;
            return d;
        }
        const auto walk = [&](bool up, double limit, double& last, double& out) {
            double x = reference, step = 1.01;
            for (int n = 0;; ++n) {
                if (n > 2000) step = std::min(step * step, 1e8);
                const double next = up ? std::min(limit, x * step) : std::max(limit, x / step);
                if (!good(next)) {
                    last = x;
                    out = next;
                    return;
                }
                x = next;
                if (x == limit) {
                    last = out = x;
                    return;
                }
            }
        };
        walk(false, lo, a, outA);
        walk(true, hi, b, outB);
    } else {
        constexpr double ratio = 1.1;
        bool inRun = false, found = false;
        double runA = 0, prev = lo;
        for (double x = lo;; x = std::min(hi, x * ratio)) {
            const bool ok = good(x);
            if (ok && !inRun) runA = x, inRun = true;
            if ((!ok || x == hi) && inRun) {
                const double end = ok ? x : prev;
                if (!found || end / runA > b / a) {
                    a = runA, b = end, found = true;
                    outA = runA == lo ? lo : runA / ratio;
                    outB = ok ? end : x;
                }
                inRun = false;
            }
            prev = x;
            if (x == hi) break;
        }
        if (!found) {
            d.empty = true;
            return d;
        }
    }
    d.lo = a == lo ? 0.0 : boundary(good, a, outA);  // good down to the grid's end: the tiniest values too
    d.hi = b == hi ? hi : boundary(good, b, outB);
    d.loOpen = d.lo == 0.0;
    return d;
}

// One step of the sign's polynomials, in the library's order of operations.
double signStep(double x, double c1, double c3, double c5, double s, double c7) {
    const double x2 = x * x, x4 = x2 * x2;
    double acc = x2 * c3 + x4 * c5;
    acc = acc + c1;
    acc = acc * (x * s);
    const double tmp = ((x * c7) * x2) * x4;
    return acc + tmp;
}

double signModel(double x, std::uint64_t g, std::uint64_t f) {
    for (std::uint64_t i = 0; i < g; ++i) x = signStep(x, 4589.0, -16577.0, 25614.0, 0.0009765625, -12.55859375);
    for (std::uint64_t i = 0; i < f; ++i) x = signStep(x, 35.0, -35.0, 21.0, 0.0625, -0.3125);
    return x;
}

bool signAccurate(double x, std::uint64_t g, std::uint64_t f) {
    g = std::min(g, kIterationCap);
    f = std::min(f, kIterationCap);
    return std::fabs(signModel(std::fabs(x), g, f) - 1.0) <= kSignAccuracy;
}

// sign, compare, min_max: 0, and the magnitudes that numiter_g then numiter_f steps bring within 1e-12 of 1.
Domain signDomain(std::uint64_t g, std::uint64_t f) {
    g = std::min(g, kIterationCap);
    f = std::min(f, kIterationCap);
    Domain d = accurateRun([&](double x) { return std::fabs(signModel(x, g, f) - 1.0) <= kSignAccuracy; }, 1e-300, 4.0);
    d.zero = true;
    d.symmetric = true;
    return d;
}

// Wilkes' iteration: a <- a (1 - c/2), c <- c^2 (c - 3)/4 from a = x, c = x - 1.
Domain sqrtDomain(std::uint64_t n) {
    n = std::min(n, kIterationCap);
    return accurateRun(
        [&](double x) {
            double a = x, c = x - 1.0;
            for (std::uint64_t i = 0; i < n; ++i) {
                double w = -(c * 0.5) + 1.0;
                a = a * w;
                w = (c - 3.0) * 0.25;
                c = (c * c) * w;
            }
            return std::fabs(a - std::sqrt(x)) <= kSqrtAccuracy;
        },
        1e-300, 4.0, 1.0);
}

// A constant within 1e-8 of an integer is multiplied as that integer.
double applied(double c) {
    const double n = std::round(c);
    return std::fabs(c - n) <= 1e-8 ? n : c;
}

// Newton for 1/sqrt(x) in terms of r = x y^2: r <- r (3 - r)^2 / 4, from r0 = x init^2; accurate when sqrt(r)
// is within the relative accuracy of 1. The first step multiplies by init^3, which a small init turns into 0
// (rho, the share of it that is applied): then it only sets y = 1.5 init. The result: the interval of r0.
Domain sqrtInverseRange(std::uint64_t steps, double rho) {
    steps = std::min(steps, kIterationCap);
    return accurateRun(
        [&](double r) {
            for (std::uint64_t i = 0; i < steps; ++i) {
                const double w = i == 0 ? 1.5 - r * rho / 2.0 : (3.0 - r) / 2.0;
                r = r * w * w;
            }
            return std::fabs(std::sqrt(r) - 1.0) <= kInverseAccuracy;
        },
        1e-300, 3.0, 1.0);
}

// Newton for x^(-1/8) in terms of r = x y^8: r <- r ((9 - r)/8)^8 from r0 = x init^8; the logarithm's error is
// |ln r| after the steps.
Domain eighthRootRange(std::uint64_t steps, double rho) {
    return accurateRun(
        [&](double r) {
            for (std::uint64_t i = 0; i < steps; ++i) {
                const double w = i == 0 ? 1.125 - r * rho / 8.0 : (9.0 - r) / 8.0, w2 = w * w, w4 = w2 * w2;
                r = r * (w4 * w4);
            }
            return std::fabs(std::log(r)) <= kEighthRootAccuracy;
        },
        1e-300, 9.0, 1.0);
}

// The level bootstrapping gives, and the level the Newton routines start from (they bootstrap in the extended
// form below their threshold).
std::uint64_t levelAfterBootstrap(const Qelta::Ciphertext& c) {
    const auto& ctx = *c.getContext();
    if (ctx.getParameterName() == "FVa") return c.getLogSlots() == 0 && ctx.getEncryptionLevel() > 16 ? 17 : 16;
    return ctx.getEncryptionLevel();
}

std::uint64_t newtonStartLevel(const Qelta::Ciphertext& c, std::uint64_t level) {
    const auto& ctx = *c.getContext();
    const std::uint64_t threshold = ctx.getParameterName() == "FVa" ? 15 : ctx.getEncryptionLevel();
    return level < threshold ? levelAfterBootstrap(c) : level;
}

// Newton steps the inverse's schedule performs: blocks of t + 1 = level - 4 steps, the last one shortened.
std::uint64_t inverseSteps(std::uint64_t numIter, std::uint64_t startLevel) {
    if (startLevel < 5) return numIter;
    const std::uint64_t t = startLevel - 5;
    std::uint64_t done = 0, steps = 0;
    while (done < numIter) {
        if (done != 0 && numIter - done <= t) {
            steps += numIter - done + 1;
            break;
        }
        steps += t + 1;
        done += t + 1;
        if (steps > kIterationCap) break;
    }
    return steps;
}

// y <- y (2 - x y) has 1 - x y_S = (1 - x init)^(2^S): within eps of 1 exactly when
// |1 - x init| <= eps^(2^-S).
Domain inverseDomain(double init, std::uint64_t steps, double eps) {
    Domain d;
    if (steps == 0 || !(init > 0.0) || !std::isfinite(init)) {
        d.empty = true;
        return d;
    }
    const double power = std::ldexp(std::log(eps), -static_cast<int>(std::min<std::uint64_t>(steps, 1000)));
    d.lo = -std::expm1(power) / init;
    d.hi = (1.0 + std::exp(power)) / init;
    return d;
}

// inverse_wide: the extension steps x <- x - (4/27) gain_k x^3, then Newton on twice the result from init (at
// least num_iter steps), against 1/op.
Domain inverseWideDomain(double init, double rate, double n, std::uint64_t numIter) {
    numIter = std::min(numIter, kIterationCap);
    const int steps = n > 0 ? static_cast<int>(std::min(n, 4096.0)) : 0;
    return accurateRun(
        [&](double op) {
            double y = op, gain = std::pow(rate * rate, -n) * init * init * 16.0;
            for (int k = 0; k < steps; ++k) {
                y = y + (y * (gain * (-4.0) / 27.0)) * (y * y);
                gain = gain * rate * rate;
            }
            const double e = 1.0 - 2.0 * y * init;
            if (numIter == 0 || !(std::fabs(e) < 1.0)) return false;  // no Newton block: the result is zeros
            const double left =
                std::pow(std::fabs(e), std::ldexp(1.0, static_cast<int>(std::min<std::uint64_t>(numIter, 1000))));
            return std::fabs(op / y * (1.0 - left) - 1.0) <= kWideInverseAccuracy;
        },
        1e-300, 1e300);
}

// sigmoid_wide: the scaling and extension steps as the library makes them, its final series taken as the
// logistic function on [-1, 1] within its own error.
Domain sigmoidWideDomain(double range, double order, double rate) {
    const int n = static_cast<int>(std::min(order, 10.0));
    const double target = kSigmoidWideAccuracy - kMiniMaxSigmoidError;
    Domain d = accurateRun(
        [&](double op) {
            double x = op * (1.0 / range);
            double h = 1.0 / std::pow(rate * rate, static_cast<double>(n));
            const double rr = rate * rate;
            for (int i = 0; i < n; ++i) {
                h = h * rr;
                const double t = x * x;
                double u = x * (h * (-4.0) / 27.0);
                u = t * u;
                x = x + u;
            }
            if (!(std::fabs(x) <= 1.0)) return false;
            const double want = 1.0 / (1.0 + std::exp(-27.0 * op / range));
            return std::fabs(1.0 / (1.0 + std::exp(-27.0 * x)) - want) <= target;
        },
        1e-300, 1e300);
    d.symmetric = true;
    d.zero = true;
    return d;
}

// The domains depend on the arguments alone (and a Newton start's level): computed once per combination.
struct Key {
    const char* what;
    double values[4] = {0, 0, 0, 0};
    Key(const char* w, std::initializer_list<double> v) : what(w) {
        std::copy(v.begin(), v.begin() + std::min<std::size_t>(v.size(), 4), values);
    }
    bool operator==(const Key& o) const {
        return std::strcmp(what, o.what) == 0 && std::memcmp(values, o.values, sizeof values) == 0;
    }
};

template <class Make>
Domain cached(const Key& key, const Make& make) {
    thread_local std::vector<std::pair<Key, Domain>> cache;
    for (const auto& e : cache)
        if (e.first == key) return e.second;
    if (cache.size() >= 256) cache.erase(cache.begin());
    cache.emplace_back(key, make());
    return cache.back().second;
}

std::uint64_t count(double v) {
    if (!(v > 0)) return 0;
    return v >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(v);
}

Domain scaled(Domain d, double by) {
    d.lo *= by;
    d.hi *= by;
    return d;
}

// The sort compares slots with approxCompare(6, 3). In any sorting network two values that end up next to each
// other are compared directly at some stage, so a block is sorted to the comparison's accuracy exactly when its
// spread is within the comparison's domain and every gap between neighbours in sorted order is 0, or resolved:
// there the min and max it forms are off by |d| |cmp - step|, at most 1e-12.
void checkSort(const Settings& s, const Slots& x, double n) {
    const Domain compare = cached(Key("sign", {6.0, 3.0}), [] { return signDomain(6, 3); });
    const double spreadBound = compare.hi;
    std::size_t block = 1;
    while (static_cast<double>(block) < n && block < (std::size_t{1} << 62)) block *= 2;
    Outside o;
    std::size_t blocks = 0;
    std::vector<std::pair<double, std::size_t>> sorted;
    for (std::size_t start = 0; start + block <= x.count; start += block) {
        ++blocks;
        std::size_t lo = start, hi = start, bad = x.count;
        for (std::size_t i = start; i < start + block; ++i) {
            if (!std::isfinite(x.data[i].real()) || std::isnan(x.data[i].imag())) bad = i;
            if (x.data[i].real() < x.data[lo].real()) lo = i;
            if (x.data[i].real() > x.data[hi].real()) hi = i;
        }
        if (bad != x.count) {
            o.add(bad, x.data[bad], std::numeric_limits<double>::infinity());
            continue;
        }
        const double spread = x.data[hi].real() - x.data[lo].real();
        if (spread > spreadBound) {
            o.add(hi, Complex(spread, 0.0), spread - spreadBound);
            continue;
        }
        if (block < 2 || spread == 0.0) continue;
        sorted.clear();
        for (std::size_t i = start; i < start + block; ++i) sorted.emplace_back(x.data[i].real(), i);
        std::sort(sorted.begin(), sorted.end());
        for (std::size_t i = 1; i < sorted.size(); ++i) {
            const double gap = sorted[i].first - sorted[i - 1].first;
            if (gap == 0.0 || compare.inside(gap)) continue;
            if (gap * std::fabs(1.0 - signModel(gap, 6, 3)) * 0.5 <= kSignAccuracy) continue;
            o.add(sorted[i].second, Complex(gap, 0.0), compare.lo - gap);
            break;  // one unresolved pair makes the block's finding
        }
    }
    if (o.count == 0) return;
    enteredWithFinding = true;
    Finding f;
    f.function = "sort";
    f.kind = "domain";
    f.summary =
        "sort: blocks whose values its comparison does not resolve (see the warning's outside, worst_index, "
        "worst_value and domain)";
    f.detail = "sort: " + std::to_string(o.count) + " of " + std::to_string(blocks) + " blocks of " +
               std::to_string(block) + " slots outside what its comparison resolves: a spread above " +
               number(spreadBound) + ", or distinct neighbours closer than " + number(compare.lo) + " (worst: slot " +
               std::to_string(o.worst) + ", by " + value(o.worstValue) + ")";
    f.outside = o.count;
    f.slots = blocks;
    f.worst = o.worst;
    f.hasWorst = true;
    f.worstValue = o.worstValue;
    f.domain = "blocks spread over at most " + number(spreadBound) + " whose distinct values lie at least " +
               number(compare.lo) + " apart";
    report(s, f);
}

}  // namespace

void enter(const Settings& s, const char* name, const I::Ref* inputs, std::size_t inputCount, const double* p,
           std::size_t parameterCount) {
    enteredWithFinding = false;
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
    const Qelta::Ciphertext* ct =
        inputs[0].kind == I::Kind::Ciphertext ? static_cast<const Qelta::Ciphertext*>(inputs[0].object) : nullptr;
    if (n == "sign" || n == "compare" || n == "min_max") {
        const std::uint64_t g = count(param(0, 8.0)), f = count(param(1, 3.0));
        const Domain d = cached(Key("sign", {double(g), double(f)}), [&] { return signDomain(g, f); });
        // min_max mixes a pair by |d| |cmp - step|: a difference too small to resolve may still cost under 1e-12.
        const Exact exact = [&](double v) {
            return signAccurate(v, g, f) ||
                   (n == "min_max" && std::fabs(v) *
                                              std::fabs(1.0 - signModel(std::fabs(v), std::min(g, kIterationCap),
                                                                        std::min(f, kIterationCap))) *
                                              0.5 <=
                                          kSignAccuracy);
        };
        if (n == "sign")
            checkValues(s, name, x, d, exact);
        else
            checkDifferences(s, name, x, slotsOf(inputs[1]), d, exact);
    } else if (n == "relu") {
        checkValues(s, name, x, Domain{-1.0, 1.0});
    } else if (n == "discrete_equal_zero") {
        checkIntegers(s, name, x, nullptr, kEqualityBound);
    } else if (n == "discrete_equal") {
        const Slots y = slotsOf(inputs[1]);
        checkIntegers(s, name, {x.data, std::min(x.count, y.count)}, y.data, kEqualityBound);
    } else if ((n == "inverse" || n == "sqrt_inverse") && ct != nullptr) {
        checkNewtonLevel(s, name, inputs[0]);
        const bool greater = param(0, 1.0) != 0.0;
        const double init = param(1, 0.0);
        const std::uint64_t numIter = count(param(2, 0.0));
        // The less-than-one forms scale by the integer k = ceil(1/init) (k^2 for the square root) first, on a
        // copy bootstrapped when below level 4.
        const double k = greater ? 1.0 : std::ceil(1.0 / init);
        const std::uint64_t level = greater || ct->getLevel() >= 4 ? ct->getLevel() : levelAfterBootstrap(*ct);
        if (n == "inverse") {
            const std::uint64_t steps = inverseSteps(numIter, newtonStartLevel(*ct, level));
            checkValues(s, name, x, scaled(inverseDomain(applied(init), steps, kInverseAccuracy), 1.0 / k));
        } else {
            const double cube = init * init * init, rho = cube != 0.0 ? applied(cube) / cube : 1.0;
            const Domain& r =
                cached(Key("sqrt_inverse", {double(numIter), rho}), [&] { return sqrtInverseRange(numIter, rho); });
            Domain d = scaled(r, 1.0 / (init * init * k * k));
            d.empty = d.empty || !(init > 0.0) || !std::isfinite(init);  // a start of the wrong sign ends at -1/sqrt
            checkValues(s, name, x, d);
        }
    } else if (n == "inverse_wide") {
        const double init = param(0, 0.0), rate = param(1, 1.0), steps = param(2, 0.0);
        const std::uint64_t numIter = count(param(3, 0.0));
        checkValues(s, name, x, cached(Key(name, {init, rate, steps, double(numIter)}), [&] {
                        return inverseWideDomain(init, rate, steps, numIter);
                    }));
    } else if (n == "sqrt") {
        const std::uint64_t iterations = count(param(0, 17.0));
        if (iterations == 0) return;  // refused by the algorithm itself
        checkValues(s, name, x, cached(Key(name, {double(iterations)}), [&] { return sqrtDomain(iterations); }));
    } else if (n == "sigmoid") {
        if (param(0, 8.0) > 16.0) return;  // refused by the algorithm itself
        const double r = param(0, 8.0) > 8.0 ? 16.0 : 8.0;
        checkValues(s, name, x, {-r, r});
    } else if (n == "sigmoid_wide") {
        const double r = param(0, 27.0), order = param(1, 10.0), rate = param(2, 2.0);
        if (order > 10.0) return;  // refused by the algorithm itself
        checkValues(s, name, x, cached(Key(name, {r, order, rate}), [&] { return sigmoidWideDomain(r, order, rate); }));
    } else if (n == "log_e" || n == "log_2" || n == "log_10" || n == "log") {
        checkNewtonLevel(s, name, inputs[0]);
        const double logRange = param(1, 18.0);
        // The eighth root starts from 2^(-R/8): r0 = x 2^-R; its result must also fall in the series' range.
        const double init = std::pow(2.0, -logRange * 0.125), ninth = std::pow(init, 9.0);
        const double rho = ninth != 0.0 ? applied(ninth) / ninth : 0.0;
        const Domain r = cached(Key("eighth_root", {rho}), [&] { return eighthRootRange(21, rho); });
        Domain d;
        d.lo = std::max(1.0, std::ldexp(r.lo, static_cast<int>(std::min(logRange, 4000.0))));
        d.hi = std::min(kSeriesLogHigh, std::ldexp(r.hi, static_cast<int>(std::min(logRange, 4000.0))));
        d.empty = r.empty || d.lo > d.hi;
        // The less-than-one forms multiply by 2^R first.
        if (param(0, 1.0) == 0.0) d = scaled(d, std::ldexp(1.0, -static_cast<int>(std::min(logRange, 4000.0))));
        checkValues(s, name, x, d);
    } else if (n == "sort") {
        checkSort(s, x, param(0, 1.0));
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
        Finding f;
        f.function = name;
        f.slots = m.slots;
        f.hasWorst = true;
        if (m.nonFinite != 0 && !operandsNonFinite) {
            f.kind = "not_finite";
            f.summary = std::string(name) + which +
                        ": result slots are not finite (see the warning's outside, "
                        "worst_index and worst_value)";
            f.detail = std::string(name) + which + ": " + std::to_string(m.nonFinite) + " of " +
                       std::to_string(m.slots) + " result slots are not finite (first: slot " +
                       std::to_string(m.first) + " = " + value(m.firstValue) + ")";
            f.outside = m.nonFinite;
            f.worst = m.first;
            f.worstValue = m.firstValue;
            f.domain = "finite values";
            report(s, f);
        }
        if (m.large != 0 && operandsMax <= s.maxAbs) {
            f.kind = "max_abs";
            f.summary = std::string(name) + which +
                        ": result slots exceed max_abs in magnitude (see the warning's "
                        "outside, worst_index, worst_value and domain)";
            f.detail = std::string(name) + which + ": " + std::to_string(m.large) + " of " + std::to_string(m.slots) +
                       " result slots exceed " + number(s.maxAbs) + " in magnitude (largest: slot " +
                       std::to_string(m.largest) + " = " + value(m.largestValue) + ")";
            f.outside = m.large;
            f.worst = m.largest;
            f.worstValue = m.largestValue;
            f.domain = "magnitudes up to " + number(s.maxAbs);
            report(s, f);
        }
    }
}

// Bootstrapping is modelled for values of modulus at most 1 (the approximations scale theirs down before they
// bootstrap); the error model's bootstrap error grows with the input's range on that assumption.
constexpr double kBootstrapRange = 1.0;

void checkBootstrapRange(const Settings& s, const char* name, const I::Ref* operands, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (operands[i].kind != I::Kind::Ciphertext) continue;
        const Slots x = slotsOf(operands[i]);
        const Range r = scan(x);
        if (!r.nan && r.finite() && r.maxAbs() <= kBootstrapRange) continue;
        Outside o;
        for (std::size_t j = 0; j < x.count; ++j) {
            const double m = std::abs(x.data[j]);
            o.add(j, x.data[j], !(m <= kBootstrapRange) ? (std::isfinite(m) ? m - kBootstrapRange : INFINITY) : 0.0);
        }
        if (o.count == 0) continue;
        Finding f;
        f.function = name;
        f.kind = "bootstrap_range";
        f.summary = std::string(name) +
                    ": input slots beyond the range bootstrapping is modelled for (see the "
                    "warning's outside, worst_index, worst_value and domain)";
        f.detail = std::string(name) + ": " + std::to_string(o.count) + " of " + std::to_string(x.count) +
                   " input slots of modulus above " + number(kBootstrapRange) + " (worst: slot " +
                   std::to_string(o.worst) + " = " + value(o.worstValue) + ")";
        f.outside = o.count;
        f.slots = x.count;
        f.worst = o.worst;
        f.hasWorst = true;
        f.worstValue = o.worstValue;
        f.domain = "modulus up to " + number(kBootstrapRange);
        report(s, f);
        return;
    }
}

}  // namespace

void leave(const Settings& s, const char* name, const I::Ref* outputs, std::size_t outputCount) {
    // Results of inputs already reported outside the domain are that finding's consequence, not a new one.
    if (enteredWithFinding) {
        enteredWithFinding = false;
        return;
    }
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
        if (gaussian && (z.real() != X || z.imag() != Y)) {
            Finding f;
            f.function = "mult";
            f.kind = "constant";
            f.summary =
                "mult: a constant within 1e-8 of a Gaussian integer is applied as that integer (no level is "
                "used; see the warning's worst_value)";
            f.detail = "mult: the constant " + value(z) + " lies within 1e-8 of the Gaussian integer " +
                       value(Complex(X, Y)) + " and is applied as that integer (no level is used)";
            f.outside = 1;
            f.slots = 1;
            f.hasWorst = true;
            f.worstValue = z;
            f.domain = "constants at least 1e-8 from every Gaussian integer, or one";
            report(s, f);
        }
    }
    const std::string op(name);
    if (op == "bootstrap" || op == "bootstrap_extended") checkBootstrapRange(s, name, operands, count);
    return o;
}

void end(const Settings& s, const char* name, const Operands& before, const I::Ref* results, std::size_t count) {
    resultChecks(s, name, results, count, before.nonFinite, before.maxAbs);
}

}  // namespace QeltaPy::InsightChecks
