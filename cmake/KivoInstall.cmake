# Install rules: the shared library with its SONAME link and development link, the public headers,
# a CMake package (find_package(kivo_sysinfocache CONFIG) gives kivo_sysinfocache::kivo_sysinfocache
# and, when built, kivo_sysinfocache::kivo_host_platform) and pkg-config files.
#
# Components: "runtime" is what a device image needs (the versioned shared libraries), "development"
# the rest (headers, development links, CMake and pkg-config files).
include(CMakePackageConfigHelpers)

set(KIVO_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/kivo_sysinfocache" CACHE STRING
    "Where the CMake package files go, relative to the install prefix")
set(KIVO_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig" CACHE STRING
    "Where the pkg-config files go, relative to the install prefix")

install(TARGETS kivo_sysinfocache
  EXPORT kivo_sysinfocacheTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
)
install(DIRECTORY include/kivo_sysinfocache
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development
  FILES_MATCHING PATTERN "*.h"
)
install(FILES ${PROJECT_BINARY_DIR}/include/kivo_sysinfocache/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kivo_sysinfocache
  COMPONENT development
)

install(EXPORT kivo_sysinfocacheTargets
  NAMESPACE kivo_sysinfocache::
  DESTINATION ${KIVO_INSTALL_CMAKEDIR}
  COMPONENT development
)
# The package knows its prefix's bin/, where the tools package puts the HAL simulator that
# kivo_sysinfocache_add_hal_test runs.
set(KIVO_PACKAGE_BINDIR "${CMAKE_INSTALL_BINDIR}")
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/packaging/kivo_sysinfocacheConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/kivo_sysinfocacheConfig.cmake
  INSTALL_DESTINATION ${KIVO_INSTALL_CMAKEDIR}
  PATH_VARS KIVO_PACKAGE_BINDIR
)
# The major version is the SONAME: a client built against 1.x runs with every later 1.y.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/packaging/kivo_sysinfocacheConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion
)
install(FILES
  ${PROJECT_BINARY_DIR}/packaging/kivo_sysinfocacheConfig.cmake
  ${PROJECT_BINARY_DIR}/packaging/kivo_sysinfocacheConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/packaging/kivo_sysinfocacheHalTest.cmake
  ${PROJECT_SOURCE_DIR}/packaging/kivo_sysinfocache_hal_test.sh
  DESTINATION ${KIVO_INSTALL_CMAKEDIR}
  COMPONENT development
)

# pkg-config files. By default the prefix is found from the .pc file's own place, so the tree
# works wherever it is installed or copied (cmake --install --prefix, DESTDIR, a copied tree).
# With KIVO_PC_RELOCATABLE=OFF it is the prefix installed to (cmake --install --prefix included),
# written out as a distribution's files have it: pkg-config then prints plain paths, and prepends
# PKG_CONFIG_SYSROOT_DIR to them in a cross build. That prefix is known only when installing, so
# the file is made from a template then.
if(IS_ABSOLUTE "${KIVO_INSTALL_PKGCONFIGDIR}")
  message(FATAL_ERROR "KIVO_INSTALL_PKGCONFIGDIR must be relative to the install prefix")
endif()
if(KIVO_PC_RELOCATABLE)
  file(RELATIVE_PATH kivo_pc_up "/prefix/${KIVO_INSTALL_PKGCONFIGDIR}" "/prefix")
  string(REGEX REPLACE "/$" "" kivo_pc_up "${kivo_pc_up}")
  set(KIVO_PC_PREFIX "\${pcfiledir}/${kivo_pc_up}")
else()
  set(KIVO_PC_PREFIX "@KIVO_PC_INSTALL_PREFIX@")  # filled in when installing, below
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(KIVO_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(KIVO_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(KIVO_PC_FILES kivo_sysinfocache)
if(KIVO_HOST_PLATFORM)
  list(APPEND KIVO_PC_FILES kivo_host_platform)
endif()
foreach(pc ${KIVO_PC_FILES})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${pc}.pc.in
                 ${PROJECT_BINARY_DIR}/packaging/${pc}.pc @ONLY)
  set(kivo_pc_file ${PROJECT_BINARY_DIR}/packaging/${pc}.pc)
  if(NOT KIVO_PC_RELOCATABLE)
    set(kivo_pc_file ${PROJECT_BINARY_DIR}/packaging/install/${pc}.pc)
    install(CODE "set(KIVO_PC_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
                  configure_file(\"${PROJECT_BINARY_DIR}/packaging/${pc}.pc\"
                                 \"${kivo_pc_file}\" @ONLY)"
            COMPONENT development)
  endif()
  install(FILES ${kivo_pc_file}
          DESTINATION ${KIVO_INSTALL_PKGCONFIGDIR}
          COMPONENT development)
endforeach()

# The Python package (python/kivo_sysinfocache/, pure Python over the C interface), component
# "python", where the system's python3 looks for packages: lib/python3/dist-packages under the
# prefix /usr (Debian's place for packaged modules), lib/python3.X/dist-packages under any other
# prefix (/usr/local's is on Debian's path; another prefix needs PYTHONPATH). It loads the library
# by its SONAME, so it needs the "runtime" component on the loader's path.
include(${PROJECT_SOURCE_DIR}/cmake/KivoPython.cmake)
set(kivo_python_dir "lib/python3/dist-packages")
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND KIVO_SYSTEM_PYTHON3)
  execute_process(
    COMMAND ${KIVO_SYSTEM_PYTHON3} -c "import sys; print('%d.%d' % sys.version_info[:2])"
    OUTPUT_VARIABLE kivo_python_version OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
  if(result EQUAL 0)
    set(kivo_python_dir "lib/python${kivo_python_version}/dist-packages")
  endif()
endif()
set(KIVO_INSTALL_PYTHONDIR "${kivo_python_dir}" CACHE STRING
    "Where the Python package goes, relative to the install prefix")
install(DIRECTORY python/kivo_sysinfocache
  DESTINATION ${KIVO_INSTALL_PYTHONDIR}
  COMPONENT python
  FILES_MATCHING PATTERN "*.py"
  PATTERN "__pycache__" EXCLUDE
)

# The documentation, component "doc": the README, the docs pages and the examples (examples/:
# hal-test, a client's tests against the simulator, built against the installed package; and
# deployment, the sysusers.d and tmpfiles.d files and example units, installed only as examples).
# The README's links into docs/ hold there too.
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT doc)
install(DIRECTORY docs examples DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT doc)
