#include "eval/Kernels.hpp"

#include <immintrin.h>

#include <stdexcept>

// Plain loops, one slot per iteration: both parts of a slot are loaded before either is stored, which
// keeps an in-place call (out == a) exact, and lets GCC put each slot in one SSE2 register at -O2 and -O3
// with no run-time alias check (checked with -fopt-info-vec). -ffp-contract=off keeps products unfused.
//
// The AVX2 path takes two slots per 256-bit register, [re0, im0, re1, im1], and computes exactly the same
// operations on each part in the same order: a product is formed from the duplicated real parts, the
// duplicated imaginary parts and a swapped operand, then vaddsubpd subtracts on the real lanes and adds on
// the imaginary ones. Only target("avx2") is enabled there, never FMA, so nothing can be fused. An odd last
// slot goes through the same formulas one slot at a time.

namespace Qelta::kernels {

namespace {

namespace plain {

void add(const double* a, const double* b, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double ar = a[2 * i];
        const double ai = a[2 * i + 1];
        const double br = b[2 * i];
        const double bi = b[2 * i + 1];
        out[2 * i] = ar + br;
        out[2 * i + 1] = ai + bi;
    }
}

void sub(const double* a, const double* b, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double ar = a[2 * i];
        const double ai = a[2 * i + 1];
        const double br = b[2 * i];
        const double bi = b[2 * i + 1];
        out[2 * i] = ar - br;
        out[2 * i + 1] = ai - bi;
    }
}

void addConst(const double* a, double x, double y, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double re = a[2 * i];
        const double im = a[2 * i + 1];
        out[2 * i] = re + x;
        out[2 * i + 1] = im + y;
    }
}

void subConst(const double* a, double x, double y, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double re = a[2 * i];
        const double im = a[2 * i + 1];
        out[2 * i] = re - x;
        out[2 * i + 1] = im - y;
    }
}

void mult(const double* a, const double* b, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double ar = a[2 * i];
        const double ai = a[2 * i + 1];
        const double br = b[2 * i];
        const double bi = b[2 * i + 1];
        out[2 * i] = ar * br - ai * bi;
        out[2 * i + 1] = ar * bi + ai * br;
    }
}

void multConst(const double* a, double x, double y, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double ar = a[2 * i];
        const double ai = a[2 * i + 1];
        out[2 * i] = ar * x - ai * y;
        out[2 * i + 1] = ar * y + ai * x;
    }
}

void multConstNegated(const double* a, double x, double y, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double ar = a[2 * i];
        const double ai = a[2 * i + 1];
        out[2 * i] = -(ar * x - ai * y);
        out[2 * i + 1] = -(ar * y + ai * x);
    }
}

void square(const double* a, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double ar = a[2 * i];
        const double ai = a[2 * i + 1];
        out[2 * i] = ar * ar - ai * ai;
        out[2 * i + 1] = (ar * ai) * 2.0;
    }
}

void iMult(const double* a, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double ar = a[2 * i];
        const double ai = a[2 * i + 1];
        out[2 * i] = ar * 0.0 - ai;
        out[2 * i + 1] = ai * 0.0 + ar;
    }
}

void negate(const double* a, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double re = a[2 * i];
        const double im = a[2 * i + 1];
        out[2 * i] = -re;
        out[2 * i + 1] = -im;
    }
}

void conjugate(const double* a, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double re = a[2 * i];
        const double im = a[2 * i + 1];
        out[2 * i] = re;
        out[2 * i + 1] = -im;
    }
}

void killImag(const double* a, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double ar = a[2 * i];
        const double ai = a[2 * i + 1];
        const double sr = ar + ar;  // op + conjugate(op), op first
        const double si = ai + (-ai);
        out[2 * i] = sr * 0.5 - si * 0.0;
        out[2 * i + 1] = sr * 0.0 + si * 0.5;
    }
}

void realPart(const double* a, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double re = a[2 * i];
        out[2 * i] = re;
        out[2 * i + 1] = 0.0;
    }
}

void splitParts(const double* a, double* re, double* im, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double ar = a[2 * i];
        const double ai = a[2 * i + 1];
        re[2 * i] = ar;
        re[2 * i + 1] = 0.0;
        im[2 * i] = ai;
        im[2 * i + 1] = 0.0;
    }
}

}  // namespace plain

#define QELTA_AVX2 __attribute__((target("avx2")))

namespace avx2 {

// [x0, x1, x2, x3] with the real parts duplicated: [re0, re0, re1, re1]; the imaginary ones: [im0, im0, im1, im1];
// the parts of each slot swapped: [im0, re0, im1, re1].
QELTA_AVX2 inline __m256d reals(__m256d v) { return _mm256_movedup_pd(v); }
QELTA_AVX2 inline __m256d imags(__m256d v) { return _mm256_permute_pd(v, 0xF); }
QELTA_AVX2 inline __m256d swapped(__m256d v) { return _mm256_permute_pd(v, 0x5); }
QELTA_AVX2 inline __m256d load(const double* p) { return _mm256_loadu_pd(p); }
QELTA_AVX2 inline void store(double* p, __m256d v) { _mm256_storeu_pd(p, v); }
// Sign bits of every part, of the imaginary parts only.
QELTA_AVX2 inline __m256d allSigns() { return _mm256_set1_pd(-0.0); }
QELTA_AVX2 inline __m256d imagSigns() { return _mm256_set_pd(-0.0, 0.0, -0.0, 0.0); }
// (x, y) twice, and (y, x) twice.
QELTA_AVX2 inline __m256d pairs(double x, double y) { return _mm256_set_pd(y, x, y, x); }
constexpr int kImagLanes = 0xA;  // blend: lanes 1 and 3 from the second operand

// The product of a by the constant (x, y) given as c = pairs(x, y), cs = pairs(y, x).
QELTA_AVX2 inline __m256d productByConstant(__m256d a, __m256d c, __m256d cs) {
    return _mm256_addsub_pd(_mm256_mul_pd(reals(a), c), _mm256_mul_pd(imags(a), cs));
}

QELTA_AVX2 void add(const double* a, const double* b, double* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) store(out + 2 * i, _mm256_add_pd(load(a + 2 * i), load(b + 2 * i)));
    for (; i < n; ++i) {
        const double ar = a[2 * i], ai = a[2 * i + 1], br = b[2 * i], bi = b[2 * i + 1];
        out[2 * i] = ar + br;
        out[2 * i + 1] = ai + bi;
    }
}

QELTA_AVX2 void sub(const double* a, const double* b, double* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) store(out + 2 * i, _mm256_sub_pd(load(a + 2 * i), load(b + 2 * i)));
    for (; i < n; ++i) {
        const double ar = a[2 * i], ai = a[2 * i + 1], br = b[2 * i], bi = b[2 * i + 1];
        out[2 * i] = ar - br;
        out[2 * i + 1] = ai - bi;
    }
}

QELTA_AVX2 void addConst(const double* a, double x, double y, double* out, std::size_t n) {
    const __m256d c = pairs(x, y);
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) store(out + 2 * i, _mm256_add_pd(load(a + 2 * i), c));
    for (; i < n; ++i) {
        const double re = a[2 * i], im = a[2 * i + 1];
        out[2 * i] = re + x;
        out[2 * i + 1] = im + y;
    }
}

QELTA_AVX2 void subConst(const double* a, double x, double y, double* out, std::size_t n) {
    const __m256d c = pairs(x, y);
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) store(out + 2 * i, _mm256_sub_pd(load(a + 2 * i), c));
    for (; i < n; ++i) {
        const double re = a[2 * i], im = a[2 * i + 1];
        out[2 * i] = re - x;
        out[2 * i + 1] = im - y;
    }
}

// [re·b.re, re·b.im] -+ [im·b.im, im·b.re]
QELTA_AVX2 inline __m256d product(__m256d x, __m256d y) {
    return _mm256_addsub_pd(_mm256_mul_pd(reals(x), y), _mm256_mul_pd(imags(x), swapped(y)));
}

// The products take four slots per iteration (two registers, loaded before either is stored), which keeps
// more of them in flight, then two, then one.
QELTA_AVX2 void mult(const double* a, const double* b, double* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d x0 = load(a + 2 * i), x1 = load(a + 2 * i + 4);
        const __m256d y0 = load(b + 2 * i), y1 = load(b + 2 * i + 4);
        store(out + 2 * i, product(x0, y0));
        store(out + 2 * i + 4, product(x1, y1));
    }
    for (; i + 2 <= n; i += 2) store(out + 2 * i, product(load(a + 2 * i), load(b + 2 * i)));
    for (; i < n; ++i) {
        const double ar = a[2 * i], ai = a[2 * i + 1], br = b[2 * i], bi = b[2 * i + 1];
        out[2 * i] = ar * br - ai * bi;
        out[2 * i + 1] = ar * bi + ai * br;
    }
}

QELTA_AVX2 void multConst(const double* a, double x, double y, double* out, std::size_t n) {
    const __m256d c = pairs(x, y);
    const __m256d cs = pairs(y, x);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d x0 = load(a + 2 * i), x1 = load(a + 2 * i + 4);
        store(out + 2 * i, productByConstant(x0, c, cs));
        store(out + 2 * i + 4, productByConstant(x1, c, cs));
    }
    for (; i + 2 <= n; i += 2) store(out + 2 * i, productByConstant(load(a + 2 * i), c, cs));
    for (; i < n; ++i) {
        const double ar = a[2 * i], ai = a[2 * i + 1];
        out[2 * i] = ar * x - ai * y;
        out[2 * i + 1] = ar * y + ai * x;
    }
}

QELTA_AVX2 void multConstNegated(const double* a, double x, double y, double* out, std::size_t n) {
    const __m256d c = pairs(x, y);
    const __m256d cs = pairs(y, x);
    const __m256d signs = allSigns();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d x0 = load(a + 2 * i), x1 = load(a + 2 * i + 4);
        store(out + 2 * i, _mm256_xor_pd(productByConstant(x0, c, cs), signs));
        store(out + 2 * i + 4, _mm256_xor_pd(productByConstant(x1, c, cs), signs));
    }
    for (; i + 2 <= n; i += 2) store(out + 2 * i, _mm256_xor_pd(productByConstant(load(a + 2 * i), c, cs), signs));
    for (; i < n; ++i) {
        const double ar = a[2 * i], ai = a[2 * i + 1];
        out[2 * i] = -(ar * x - ai * y);
        out[2 * i + 1] = -(ar * y + ai * x);
    }
}

// [re·re - im·im, (re·im)·2]: the difference taken on the real lanes, the doubled product on the imaginary ones.
QELTA_AVX2 inline __m256d squared(__m256d x) {
    const __m256d first = _mm256_mul_pd(reals(x), x);  // [re·re, re·im]
    const __m256d im = imags(x);
    const __m256d difference = _mm256_sub_pd(first, _mm256_mul_pd(im, im));
    return _mm256_blend_pd(difference, _mm256_mul_pd(first, _mm256_set1_pd(2.0)), kImagLanes);
}

QELTA_AVX2 void square(const double* a, double* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d x0 = load(a + 2 * i), x1 = load(a + 2 * i + 4);
        store(out + 2 * i, squared(x0));
        store(out + 2 * i + 4, squared(x1));
    }
    for (; i + 2 <= n; i += 2) store(out + 2 * i, squared(load(a + 2 * i)));
    for (; i < n; ++i) {
        const double ar = a[2 * i], ai = a[2 * i + 1];
        out[2 * i] = ar * ar - ai * ai;
        out[2 * i + 1] = (ar * ai) * 2.0;
    }
}

QELTA_AVX2 void iMult(const double* a, double* out, std::size_t n) {
    const __m256d zero = _mm256_setzero_pd();
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const __m256d x = load(a + 2 * i);
        store(out + 2 * i, _mm256_addsub_pd(_mm256_mul_pd(x, zero), swapped(x)));  // [re·0 - im, im·0 + re]
    }
    for (; i < n; ++i) {
        const double ar = a[2 * i], ai = a[2 * i + 1];
        out[2 * i] = ar * 0.0 - ai;
        out[2 * i + 1] = ai * 0.0 + ar;
    }
}

QELTA_AVX2 void negate(const double* a, double* out, std::size_t n) {
    const __m256d signs = allSigns();
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) store(out + 2 * i, _mm256_xor_pd(load(a + 2 * i), signs));
    for (; i < n; ++i) {
        const double re = a[2 * i], im = a[2 * i + 1];
        out[2 * i] = -re;
        out[2 * i + 1] = -im;
    }
}

QELTA_AVX2 void conjugate(const double* a, double* out, std::size_t n) {
    const __m256d signs = imagSigns();
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) store(out + 2 * i, _mm256_xor_pd(load(a + 2 * i), signs));
    for (; i < n; ++i) {
        const double re = a[2 * i], im = a[2 * i + 1];
        out[2 * i] = re;
        out[2 * i + 1] = -im;
    }
}

QELTA_AVX2 void killImag(const double* a, double* out, std::size_t n) {
    const __m256d signs = imagSigns();
    const __m256d c = pairs(0.5, 0.0);
    const __m256d cs = pairs(0.0, 0.5);
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const __m256d x = load(a + 2 * i);
        const __m256d sum = _mm256_add_pd(x, _mm256_xor_pd(x, signs));  // [re + re, im + (-im)]
        store(out + 2 * i, productByConstant(sum, c, cs));
    }
    for (; i < n; ++i) {
        const double ar = a[2 * i], ai = a[2 * i + 1];
        const double sr = ar + ar;
        const double si = ai + (-ai);
        out[2 * i] = sr * 0.5 - si * 0.0;
        out[2 * i + 1] = sr * 0.0 + si * 0.5;
    }
}

QELTA_AVX2 void realPart(const double* a, double* out, std::size_t n) {
    const __m256d zero = _mm256_setzero_pd();
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) store(out + 2 * i, _mm256_blend_pd(load(a + 2 * i), zero, kImagLanes));
    for (; i < n; ++i) {
        const double re = a[2 * i];
        out[2 * i] = re;
        out[2 * i + 1] = 0.0;
    }
}

QELTA_AVX2 void splitParts(const double* a, double* re, double* im, std::size_t n) {
    const __m256d zero = _mm256_setzero_pd();
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const __m256d x = load(a + 2 * i);
        store(re + 2 * i, _mm256_blend_pd(x, zero, kImagLanes));
        store(im + 2 * i, _mm256_blend_pd(swapped(x), zero, kImagLanes));
    }
    for (; i < n; ++i) {
        const double ar = a[2 * i], ai = a[2 * i + 1];
        re[2 * i] = ar;
        re[2 * i + 1] = 0.0;
        im[2 * i] = ai;
        im[2 * i + 1] = 0.0;
    }
}

}  // namespace avx2

#undef QELTA_AVX2

struct Table {
    Path path;
    decltype(&plain::add) add, sub;
    decltype(&plain::addConst) addConst, subConst;
    decltype(&plain::mult) mult;
    decltype(&plain::multConst) multConst, multConstNegated;
    decltype(&plain::square) square, iMult, negate, conjugate, killImag, realPart;
    decltype(&plain::splitParts) splitParts;
};

constexpr Table kPlain{Path::Plain,       plain::add,    plain::sub,       plain::addConst,
                       plain::subConst,   plain::mult,   plain::multConst, plain::multConstNegated,
                       plain::square,     plain::iMult,  plain::negate,    plain::conjugate,
                       plain::killImag,   plain::realPart, plain::splitParts};
constexpr Table kAvx2{Path::Avx2,        avx2::add,    avx2::sub,       avx2::addConst,
                      avx2::subConst,    avx2::mult,   avx2::multConst, avx2::multConstNegated,
                      avx2::square,      avx2::iMult,  avx2::negate,    avx2::conjugate,
                      avx2::killImag,    avx2::realPart, avx2::splitParts};

// The CPU's feature bits are read before any constructor of the library runs that could compute.
bool cpuHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// Starts as the plain path (constant-initialised) and is widened once the CPU has been asked.
const Table* active = &kPlain;
[[maybe_unused]] const bool chosen = (active = cpuHasAvx2() ? &kAvx2 : &kPlain, true);

}  // namespace

void add(const double* a, const double* b, double* out, std::size_t n) { active->add(a, b, out, n); }
void sub(const double* a, const double* b, double* out, std::size_t n) { active->sub(a, b, out, n); }
void addConst(const double* a, double x, double y, double* out, std::size_t n) { active->addConst(a, x, y, out, n); }
void subConst(const double* a, double x, double y, double* out, std::size_t n) { active->subConst(a, x, y, out, n); }
void mult(const double* a, const double* b, double* out, std::size_t n) { active->mult(a, b, out, n); }
void multConst(const double* a, double x, double y, double* out, std::size_t n) {
    active->multConst(a, x, y, out, n);
}
void multConstNegated(const double* a, double x, double y, double* out, std::size_t n) {
    active->multConstNegated(a, x, y, out, n);
}
void square(const double* a, double* out, std::size_t n) { active->square(a, out, n); }
void iMult(const double* a, double* out, std::size_t n) { active->iMult(a, out, n); }
void negate(const double* a, double* out, std::size_t n) { active->negate(a, out, n); }
void conjugate(const double* a, double* out, std::size_t n) { active->conjugate(a, out, n); }
void killImag(const double* a, double* out, std::size_t n) { active->killImag(a, out, n); }
void realPart(const double* a, double* out, std::size_t n) { active->realPart(a, out, n); }
void splitParts(const double* a, double* re, double* im, std::size_t n) { active->splitParts(a, re, im, n); }

bool pathAvailable(Path path) { return path == Path::Plain || cpuHasAvx2(); }

Path activePath() { return active->path; }

void usePath(Path path) {
    if (!pathAvailable(path)) throw std::invalid_argument("[kernels] this CPU cannot run the requested path");
    active = path == Path::Avx2 ? &kAvx2 : &kPlain;
}

}  // namespace Qelta::kernels
