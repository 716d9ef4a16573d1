#include "eval/Kernels.hpp"

// Plain loops that GCC vectorises at -O3 with SSE2 (checked with -fopt-info-vec): the real/imaginary
// loops run over 2n doubles, the complex ones load a slot's two parts before storing either, which keeps
// an in-place call (out == a) exact and on the vector path. -ffp-contract=off keeps the products unfused.

namespace Qelta::kernels {

void add(const double* a, const double* b, double* out, std::size_t n) {
    for (std::size_t k = 0; k < 2 * n; ++k) out[k] = a[k] + b[k];
}

void sub(const double* a, const double* b, double* out, std::size_t n) {
    for (std::size_t k = 0; k < 2 * n; ++k) out[k] = a[k] - b[k];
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
    for (std::size_t k = 0; k < 2 * n; ++k) out[k] = -a[k];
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
