find_package(Threads REQUIRED)

add_library(kelda_flags INTERFACE)
target_compile_options(kelda_flags INTERFACE -Wall -Wextra -fno-strict-aliasing)
if(KELDA_WERROR)
  target_compile_options(kelda_flags INTERFACE -Werror)
endif()
target_compile_definitions(kelda_flags INTERFACE
  KELDA_VERSION_MAJOR=${KELDA_VERSION_MAJOR}
  KELDA_VERSION_MINOR=${KELDA_VERSION_MINOR})

if(KELDA_SANITIZE)
  set(san -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_compile_options(kelda_flags INTERFACE ${san})
  target_link_options(kelda_flags INTERFACE ${san})
  # Test builds make lock-order breaches fatal so that every breach is caught.
  target_compile_definitions(kelda_flags INTERFACE KELDA_TEST_BUILD=1)
endif()
if(KELDA_TSAN)
  set(san -fsanitize=thread -fno-omit-frame-pointer)
  target_compile_options(kelda_flags INTERFACE ${san})
  target_link_options(kelda_flags INTERFACE ${san})
  target_compile_definitions(kelda_flags INTERFACE KELDA_TEST_BUILD=1)
endif()
if(KELDA_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KELDA_FUZZ needs clang")
endif()

# Shared libraries must resolve every symbol at link time, except where clang
# leaves the sanitizer runtime to the program that loads them.
set(KELDA_NO_UNDEFINED -Wl,--no-undefined)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (KELDA_SANITIZE OR KELDA_TSAN OR KELDA_FUZZ))
  set(KELDA_NO_UNDEFINED "")
endif()
