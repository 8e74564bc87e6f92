# The python_installed test (cmake -P script): installs the "runtime" and "python" components
# into a private prefix and imports the package from there as an installed system would have it:
# the package on Python's path, the library found by its SONAME through the loader's path. Then
# the same with the library removed: the import fails with an ImportError that names where it
# looked.
#
#   cmake -DBUILD_DIR=<build tree> -DPYTHON=<python3> -DLIBDIR=<lib dir> -DPYTHONDIR=<package
#         dir> -DVERSION=<library version> -P python_installed_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/KivoScriptSupport.cmake)
kivo_require_variables(BUILD_DIR PYTHON LIBDIR PYTHONDIR VERSION)
kivo_make_work(kivo-python-installed)
set(prefix "${work}/prefix")

foreach(component runtime python)
  run("install ${component}" ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
      --component ${component})
endforeach()
if(NOT EXISTS "${prefix}/${PYTHONDIR}/kivo_sysinfocache/__init__.py")
  fail("the python component did not install ${PYTHONDIR}/kivo_sysinfocache")
endif()

# (No semicolon: it would split the argument.)
set(import "import kivo_sysinfocache as k\nprint(k.library_version(), k.snapshot().country)")
run("import as installed" ${CMAKE_COMMAND} -E env --unset=KIVO_SYSINFOCACHE_LIBRARY
    "PYTHONPATH=${prefix}/${PYTHONDIR}" "LD_LIBRARY_PATH=${prefix}/${LIBDIR}"
    ${PYTHON} -B -c "${import}")
if(NOT run_output STREQUAL "${VERSION} cn\n")
  fail("the installed package printed \"${run_output}\", not \"${VERSION} cn\"")
endif()

# Without the library: an ImportError naming the SONAME and the override variable.
file(GLOB libraries "${prefix}/${LIBDIR}/libkivo_sysinfocache.so*")
file(REMOVE ${libraries})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=KIVO_SYSINFOCACHE_LIBRARY
          "PYTHONPATH=${prefix}/${PYTHONDIR}" "LD_LIBRARY_PATH=${prefix}/${LIBDIR}"
          ${PYTHON} -B -c "import kivo_sysinfocache"
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)
if(result EQUAL 0 OR NOT err MATCHES "ImportError: kivo_sysinfocache: cannot load"
   OR NOT err MATCHES "libkivo_sysinfocache\\.so\\.1" OR NOT err MATCHES "KIVO_SYSINFOCACHE_LIBRARY")
  fail("without the library the import did not fail as documented (${result}):\n${out}\n${err}")
endif()
file(REMOVE_RECURSE "${work}")
message(STATUS "the installed Python package imports and finds the installed library")
