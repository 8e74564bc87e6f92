# The subproject test (cmake -P script): configures and builds tests/install/subproject, a parent
# project that adds the library's source tree with add_subdirectory, checks that the library's
# part of the build installs nothing, and runs the parent's client of the library.
#
#   cmake -DSOURCE_DIR=<source tree> -DGENERATOR=<generator> -DCXX=<compiler>
#         -P subproject_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/KivoScriptSupport.cmake)
kivo_require_variables(SOURCE_DIR GENERATOR CXX)
kivo_make_work(kivo-subproject)

run("configuring the parent" ${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/install/subproject"
    -B "${work}/build" -G "${GENERATOR}" -DCMAKE_CXX_COMPILER=${CXX}
    -DKIVO_SOURCE_DIR=${SOURCE_DIR})
# The library's install script holds no rule of its own (KIVO_INSTALL is off as a subproject).
file(GLOB_RECURSE scripts "${work}/build/kivo_sysinfocache/cmake_install.cmake")
foreach(script ${scripts})
  file(STRINGS "${script}" rules REGEX "file\\(INSTALL")
  if(rules)
    fail("the library built as a subproject installs files (${script}):\n${rules}")
  endif()
endforeach()
include(ProcessorCount)
ProcessorCount(cpus)
if(cpus LESS 1)
  set(cpus 2)
elseif(cpus GREATER 4)
  set(cpus 4)
endif()
run("building the parent" ${CMAKE_COMMAND} --build "${work}/build" -j ${cpus})
file(MAKE_DIRECTORY "${work}/root")
file(CHMOD "${work}/root" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
run("running the parent's client" ${CMAKE_COMMAND} -E env KIVO_HOST_SOCKET_ROOT=${work}/root
    "${work}/build/consumer")
if(NOT run_output MATCHES "consumer: ok")
  fail("the parent's client did not report ok:\n${run_output}")
endif()
file(REMOVE_RECURSE "${work}")
