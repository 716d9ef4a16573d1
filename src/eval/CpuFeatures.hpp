#pragma once

// Whether the CPU, and the operating system's saving of the wider registers, allow the AVX2 and AVX-512F
// paths (libgcc's __builtin_cpu_supports checks both). Never on other architectures.

#if defined(__x86_64__) || defined(__i386__)
#if defined(QELTA_CPUID_PROBE)
#include <cpuid.h>
#endif

namespace Qelta::detail {

#if defined(QELTA_CPUID_PROBE)
// For runtimes without libgcc's CPU model (Zig's compiler-rt, which builds the portable wheels): the same
// checks as libgcc makes, from cpuid and the XCR0 register.
inline unsigned long long enabledRegisterState() {
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<unsigned long long>(hi) << 32) | lo;
}

inline bool cpuFeature(unsigned long long state, unsigned leaf7Bit) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE)) return false;  // xgetbv needs OSXSAVE
    if ((enabledRegisterState() & state) != state) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & leaf7Bit);
}

inline bool cpuHasAvx2() { return cpuFeature(0x6, bit_AVX2); }         // SSE and YMM state
inline bool cpuHasAvx512f() { return cpuFeature(0xe6, bit_AVX512F); }  // and the opmask and ZMM state
#else
inline bool cpuHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
inline bool cpuHasAvx512f() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}
#endif

}  // namespace Qelta::detail
#else
namespace Qelta::detail {
inline bool cpuHasAvx2() { return false; }
inline bool cpuHasAvx512f() { return false; }
}  // namespace Qelta::detail
#endif
