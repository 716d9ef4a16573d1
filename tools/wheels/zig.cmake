# Cross toolchain for the portable wheels (tools/wheels/build.py): Zig's clang, linking against the glibc
# symbol versions of ZIG_TARGET (e.g. x86_64-linux-gnu.2.28) and its own static libc++. ZIG_WRAPPERS is the
# folder of the c++/ar/ranlib scripts build.py writes for that target.
if(NOT ZIG_TARGET OR NOT ZIG_WRAPPERS)
  message(FATAL_ERROR "zig.cmake needs -DZIG_TARGET=<arch>-linux-gnu.<glibc> and -DZIG_WRAPPERS=<folder>")
endif()
# try_compile projects (CMake's compiler checks) see these too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIG_TARGET ZIG_WRAPPERS)
string(REGEX MATCH "^[^-]+" ZIG_ARCH "${ZIG_TARGET}")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ZIG_ARCH})
set(CMAKE_C_COMPILER ${ZIG_WRAPPERS}/cc)
set(CMAKE_CXX_COMPILER ${ZIG_WRAPPERS}/c++)
set(CMAKE_AR ${ZIG_WRAPPERS}/ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${ZIG_WRAPPERS}/ranlib CACHE FILEPATH "" FORCE)
# Headers and libraries of the build machine only (cereal's headers, the Python headers given explicitly).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE NEVER)
# Zig's compiler-rt has no libgcc CPU model (__builtin_cpu_supports): the library asks cpuid itself.
set(CMAKE_CXX_FLAGS_INIT "-DQELTA_CPUID_PROBE")
