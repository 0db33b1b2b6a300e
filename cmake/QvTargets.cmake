if(QV_SHARED_LIBS)
  set(QV_LIBRARY_TYPE SHARED)
  # Installed programs find the libraries installed beside them.
  set(CMAKE_INSTALL_RPATH "$ORIGIN/../lib")
else()
  set(QV_LIBRARY_TYPE STATIC)
endif()

# qv_library(name folder ...deps): one library from every source in a folder; static, or shared
# with QV_SHARED_LIBS.
function(qv_library name folder)
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  if(sources)
    add_library(${name} ${QV_LIBRARY_TYPE} ${sources})
    if(QV_SHARED_LIBS)
      install(TARGETS ${name} LIBRARY DESTINATION lib COMPONENT daemon)
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# qv_library_joined(name host folder ...deps): a folder whose code and the library `host` call each
# other. Static libraries may name each other (CMake repeats them on the link line), so the folder
# is a library of its own; shared ones may not, so its code goes into `host` and `name` stands for
# it. The deps are those outside the two.
function(qv_library_joined name host folder)
  if(NOT QV_SHARED_LIBS)
    qv_library(${name} ${folder} ${host} ${ARGN})
    target_link_libraries(${host} PUBLIC ${name})
    return()
  endif()
  # The folder compiles on its own (its own unity batches) with what the host's code sees.
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  add_library(${name}_objects OBJECT ${sources})
  set_target_properties(${name}_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
  get_target_property(host_deps ${host} LINK_LIBRARIES)
  target_include_directories(${name}_objects PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name}_objects PUBLIC ${host_deps} ${ARGN})
  target_sources(${host} PRIVATE $<TARGET_OBJECTS:${name}_objects>)
  target_link_libraries(${host} PUBLIC ${ARGN})
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${host})
endfunction()

# qv_library_sources(name ...sources): more sources for a library made by qv_library_joined.
function(qv_library_sources name)
  if(TARGET ${name}_objects)
    target_sources(${name}_objects PRIVATE ${ARGN})
  else()
    target_sources(${name} PRIVATE ${ARGN})
  endif()
endfunction()

# How long a test may run before ctest ends it, in seconds, by tier (its first label). Every test
# has a TIMEOUT, so that a hung one fails instead of holding CI until the whole run is killed. The
# bound only ends a hung test: about three times the longest run seen with 8 cores at load 35-45
# (unit: 315 s, the desktop pages' suite; integration: 505 s), never a measure of speed (bench/
# has those). A program that runs longer names its own (tests/CMakeLists.txt); the
# check_test_timeouts test fails on any test without one.
set(QV_TEST_TIMEOUT_unit 900)
set(QV_TEST_TIMEOUT_integration 1800)

# qv_test_suite(name folder LABELS ... LIBS ... [PARTS suites...] [TIMEOUT seconds]): one Boost.Test
# program per test folder, with the test main that tests/CMakeLists.txt compiles once for all of them
# (qv_test_main). A long program runs as several ctest tests, so that they can run side by side: each
# PARTS value is a comma-separated list of top-level suites run as ${name}.1, ${name}.2, ..., and
# ${name}.others runs every suite no part names. Each of them gets the TIMEOUT, by default the one
# of the first label's tier. qv_tests_of gives the ctest names of a program.
function(qv_test_suite name folder)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS;LIBS;PARTS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    list(GET ARG_LABELS 0 tier)
    set(ARG_TIMEOUT ${QV_TEST_TIMEOUT_${tier}})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  add_executable(${name} ${sources})
  target_compile_definitions(${name} PRIVATE BOOST_TEST_DYN_LINK)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE qv_test_main ${ARG_LIBS} Boost::unit_test_framework)
  set(tests)
  if(ARG_PARTS)
    set(index 0)
    foreach(part ${ARG_PARTS})
      math(EXPR index "${index} + 1")
      add_test(NAME ${name}.${index} COMMAND ${name} --log_level=message --run_test=${part})
      list(APPEND tests ${name}.${index})
    endforeach()
    list(JOIN ARG_PARTS "," named)
    add_test(NAME ${name}.others COMMAND ${name} --log_level=message "--run_test=!${named}")
    list(APPEND tests ${name}.others)
  else()
    add_test(NAME ${name} COMMAND ${name} --log_level=message)
    set(tests ${name})
  endif()
  set_property(GLOBAL PROPERTY QV_TESTS_OF_${name} ${tests})
  # Every sanitizer report fails the test. The exit code alone misses a report that a detached
  # thread prints while the process is already ending with 0, hence the pattern on the output too.
  set_tests_properties(${tests} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR};QV_BINARY_DIR=${PROJECT_BINARY_DIR};ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    FAIL_REGULAR_EXPRESSION "ERROR: AddressSanitizer;ERROR: LeakSanitizer;: runtime error: ")
endfunction()

# qv_tests_of(out name): the ctest names under which the program `name` runs.
function(qv_tests_of out name)
  get_property(tests GLOBAL PROPERTY QV_TESTS_OF_${name})
  set(${out} ${tests} PARENT_SCOPE)
endfunction()
