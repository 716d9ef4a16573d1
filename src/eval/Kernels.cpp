#include "eval/Kernels.hpp"

// Plain loops, one slot per iteration: both parts of a slot are loaded before either is stored, which
// keeps an in-place call (out == a) exact, and lets GCC put each slot in one SSE2 register at -O2 and -O3
// with no run-time alias check (checked with -fopt-info-vec). -ffp-contract=off keeps products unfused.

namespace Qelta::kernels {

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
        const double sr = ar + ar;    // op + conjugate(op), op first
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

}  // namespace Qelta::kernels
