# Compiler cache, fast linker and sanitizers: everything that only changes how we build.
find_program(QV_CCACHE ccache)
if(QV_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${QV_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QV_CCACHE})
endif()

find_program(QV_MOLD mold)
if(QV_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Unity builds put fixtures of anonymous namespaces beside named test suites: harmless there.
add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-subobject-linkage)

if(QV_SANITIZE)
  # -O0: the tests mostly wait on daemons, the emulator and timers. -O1 took up to twice the
  # compile time of the libraries (a cold two-core build 17:58 against 15:40) for a minute less of
  # tests (13:41 against 14:40). -g1 keeps the line tables that sanitizer reports and stack traces
  # need, at a sixth less compile time than -g.
  add_compile_options(-O0 -g1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# libFuzzer programs: every object gets the fuzzer's coverage instrumentation (clang only).
if(QV_FUZZ_ENGINE STREQUAL "libfuzzer")
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
