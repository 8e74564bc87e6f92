# Debian packages from the build (cpack -G DEB, in the build folder), one per install component:
#
#   libkivo-sysinfocache1       runtime: the versioned shared libraries
#   libkivo-sysinfocache-dev    development: headers, development links, CMake and pkg-config files
#   kivo-sysinfocache-tools     tools: sysinfo-monitor, sysinfo-hal-sim, their manual pages and
#                               bash completion
#
# They install under /usr. The debian_packages test builds them and checks what each holds.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "kivo-sysinfocache")
set(CPACK_PACKAGE_VENDOR "kivo_sysinfocache")
set(CPACK_PACKAGE_CONTACT "kivo_sysinfocache maintainers <kivo-sysinfocache@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Process-wide cache of system information for an embedded location stack")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "libs")
set(CPACK_COMPONENTS_ALL runtime development)
if(KIVO_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(kivo_runtime_package "libkivo-sysinfocache${PROJECT_VERSION_MAJOR}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "${kivo_runtime_package}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "libkivo-sysinfocache-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${kivo_runtime_package} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME "kivo-sysinfocache-tools")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${kivo_runtime_package} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "kivo_sysinfocache shared libraries")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "kivo_sysinfocache headers, CMake package and pkg-config files")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "sysinfo-monitor and sysinfo-hal-sim: a client and a HAL simulator for kivo_sysinfocache")
include(CPack)
