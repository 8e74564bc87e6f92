# GoogleTest and GoogleMock for the tests, as the targets GTest::gtest, GTest::gmock and
# GTest::gtest_main.
#
# A native build uses the installed libraries (libgtest-dev, libgmock-dev). Those are built for the
# build machine, so a cross build compiles GoogleTest from the sources that Debian's libgtest-dev
# ships in /usr/src/googletest instead, with the cross compiler and the target flags.
if(CMAKE_CROSSCOMPILING)
  set(KIVO_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
      "GoogleTest sources to build for the target in a cross build")
  if(NOT EXISTS "${KIVO_GTEST_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR
      "A cross build compiles GoogleTest from source, and there is none in "
      "KIVO_GTEST_SOURCE_DIR=${KIVO_GTEST_SOURCE_DIR} (install libgtest-dev and libgmock-dev, or "
      "set KIVO_GTEST_SOURCE_DIR to a GoogleTest source tree).")
  endif()
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Only what the tests link is built; GoogleTest's own warnings are its own (not -Werror).
  add_subdirectory("${KIVO_GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/_deps/googletest"
                   EXCLUDE_FROM_ALL SYSTEM)
  # The names that find_package(GTest) gives. GoogleTest's own build defines them as aliases too;
  # older source trees did not.
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()
