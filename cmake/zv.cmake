# zv_library(NAME SOURCES a.cc b.cc DEPS x y [PRIVATE_DEPS z])
# zv_library(NAME HEADERS a.h DEPS x): a library of headers alone. HEADERS names them for
# scripts/check_layers.py, which grants a target the headers of the libraries its DEPS reach:
# such a library owns the headers it names and no others of its folder, so that a few headers
# can be given to targets that may not have the rest.
function(zv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${ZV_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# zv_test(NAME LABEL unit|pg|ldap|e2e|browser [THREADED] SOURCES ... DEPS ...)
# One CTest entry per executable: suites that need a database make one per process.
# THREADED marks a program that runs threads of its own: the ThreadSanitizer pass runs
# `ctest -L threaded`, and builds only the target zv_threaded_tests, which the same mark
# makes depend on each of them, so that its tree compiles no other test nor program.
function(zv_test name)
  cmake_parse_arguments(ARG "THREADED" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    # A guard against a hung program; the slowest end-to-end suites take 6 minutes on two
    # cores and more on a loaded machine.
    set(ARG_TIMEOUT 1500)
  endif()
  set(labels ${ARG_LABEL})
  if(ARG_THREADED)
    list(APPEND labels threaded)
    if(NOT TARGET zv_threaded_tests)
      add_custom_target(zv_threaded_tests)
    endif()
    add_dependencies(zv_threaded_tests ${name})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# zv_program(NAME SOURCES ... DEPS ...)
function(zv_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# zv_bench(NAME SOURCES ... DEPS ...)
function(zv_bench name)
  if(NOT ZV_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
