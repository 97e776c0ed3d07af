# Compiler cache: hashing relative paths lets clones in different folders share hits.
find_program(ZV_CCACHE ccache)
if(ZV_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${ZV_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

find_program(ZV_MOLD mold)
if(ZV_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Bounds and precondition checks in the standard library (operator[], front(), ...).
add_compile_definitions($<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)

if(ZV_SANITIZE AND ZV_TSAN)
  message(FATAL_ERROR "ZV_SANITIZE and ZV_TSAN are exclusive")
endif()
if(ZV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ZV_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

set(ZV_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wformat=2
    -Wimplicit-fallthrough)
if(ZV_WERROR)
  list(APPEND ZV_WARNINGS -Werror)
  # g++ 12 reports std::string inserts as overlapping copies in optimised builds (a known
  # false positive of its -Wrestrict); it stays a warning there, not an error.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND ZV_WARNINGS -Wno-error=restrict)
  endif()
endif()
