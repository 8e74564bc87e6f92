# The debian_packages test (cmake -P script): builds the Debian packages of the build tree with
# cpack into a private folder and checks what each holds: the runtime libraries alone in the
# runtime package, headers, development links, CMake and pkg-config files in -dev, the programs
# with their manual pages and completion in -tools; every file under /usr; and no run path of an
# installed binary that points into the build or source tree.
#
#   cmake -DBUILD_DIR=<build tree> -DSOURCE_DIR=<source tree> -DCPACK=<cpack> -DDPKG_DEB=<dpkg-deb>
#         -DREADELF=<readelf> -DVERSION=<version> -DTOOLS=<ON|OFF> -P debian_packages_test.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var BUILD_DIR SOURCE_DIR CPACK DPKG_DEB READELF VERSION)
  if(NOT ${var})
    message(FATAL_ERROR "debian_packages_test.cmake: ${var} is not set")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/script_support.cmake)
kivo_make_work(kivo-debian-packages)
string(REGEX MATCH "^[0-9]+" major "${VERSION}")

run("cpack" ${CMAKE_COMMAND} -E chdir "${BUILD_DIR}" "${CPACK}" -G DEB -B "${work}")

# Each package with the files it must hold (regular expressions of the paths in it) and the ones
# it must not.
set(runtime_pkg "libkivo-sysinfocache${major}")
set(runtime_has "^/usr/lib/(.*/)?libkivo_sysinfocache\\.so\\.${major}$"
                "^/usr/lib/(.*/)?libkivo_sysinfocache\\.so\\.${VERSION}$"
                "^/usr/lib/(.*/)?libkivo_host_platform\\.so\\.${VERSION}$")
set(runtime_lacks "\\.h$" "\\.so$" "\\.pc$" "\\.cmake$" "^/usr/bin/")
set(dev_pkg "libkivo-sysinfocache-dev")
set(dev_has "^/usr/include/kivo_sysinfocache/kivo_sysinfocache\\.h$"
            "^/usr/include/kivo_sysinfocache/version\\.h$"
            "^/usr/include/kivo_host/host_platform\\.h$"
            "^/usr/lib/(.*/)?libkivo_sysinfocache\\.so$"
            "^/usr/lib/(.*/)?cmake/kivo_sysinfocache/kivo_sysinfocacheConfig\\.cmake$"
            "^/usr/lib/(.*/)?cmake/kivo_sysinfocache/kivo_sysinfocacheConfigVersion\\.cmake$"
            "^/usr/lib/(.*/)?pkgconfig/kivo_sysinfocache\\.pc$")
set(dev_lacks "\\.so\\.[0-9]" "^/usr/bin/" "ipc_listener\\.h$" "/platform/")
set(packages runtime dev)
if(TOOLS)
  set(tools_pkg "kivo-sysinfocache-tools")
  set(tools_has "^/usr/bin/sysinfo-monitor$" "^/usr/bin/sysinfo-hal-sim$"
                "^/usr/share/man/man1/sysinfo-monitor\\.1$"
                "^/usr/share/man/man1/sysinfo-hal-sim\\.1$"
                "^/usr/share/man/man5/sysinfo-scenario\\.5$"
                "^/usr/share/kivo_sysinfocache/scenarios/realistic\\.scenario$"
                "^/usr/share/kivo_sysinfocache/scenarios/hostile\\.scenario$"
                "^/usr/share/bash-completion/completions/sysinfo-monitor$"
                "^/usr/share/bash-completion/completions/sysinfo-hal-sim$")
  set(tools_lacks "^/usr/lib/" "^/usr/include/")
  list(APPEND packages tools)
endif()

foreach(p IN LISTS packages)
  file(GLOB deb "${work}/${${p}_pkg}_${VERSION}_*.deb")
  if(NOT deb)
    fail("no package ${${p}_pkg}_${VERSION}_*.deb was built")
  endif()
  run("dpkg-deb --contents ${deb}" "${DPKG_DEB}" --contents "${deb}")
  set(listing "${run_output}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(paths)
  foreach(line IN LISTS lines)
    # "mode owner size date time ./path[ -> target]"
    if(line MATCHES " \\./([^ ]+)( -> .*)?$")
      set(path "/${CMAKE_MATCH_1}")
      string(REGEX REPLACE "/$" "" path "${path}")
      if(NOT path STREQUAL "")
        list(APPEND paths "${path}")
      endif()
    endif()
  endforeach()
  foreach(path IN LISTS paths)
    if(NOT path MATCHES "^/usr(/|$)")
      fail("${${p}_pkg} installs ${path} outside /usr")
    endif()
    foreach(pattern IN LISTS ${p}_lacks)
      if(path MATCHES "${pattern}")
        fail("${${p}_pkg} holds ${path}, which belongs in another package")
      endif()
    endforeach()
  endforeach()
  foreach(pattern IN LISTS ${p}_has)
    set(found FALSE)
    foreach(path IN LISTS paths)
      if(path MATCHES "${pattern}")
        set(found TRUE)
      endif()
    endforeach()
    if(NOT found)
      fail("${${p}_pkg} lacks a file matching ${pattern}; it holds:\n${listing}")
    endif()
  endforeach()

  # No run path into the trees the package was built from.
  set(tree "${work}/tree-${p}")
  run("dpkg-deb -x ${deb}" "${DPKG_DEB}" -x "${deb}" "${tree}")
  file(GLOB_RECURSE files LIST_DIRECTORIES FALSE "${tree}/usr/bin/*" "${tree}/usr/lib/*.so.*")
  foreach(binary IN LISTS files)
    if(IS_SYMLINK "${binary}")
      continue()
    endif()
    run("readelf -d ${binary}" "${READELF}" -d "${binary}")
    set(dynamic "${run_output}")
    string(REGEX MATCHALL "\\((RPATH|RUNPATH)\\)[^\n]*" run_paths "${dynamic}")
    foreach(entry IN LISTS run_paths)
      if(entry MATCHES "${BUILD_DIR}|${SOURCE_DIR}|/tmp/")
        fail("${binary} of ${${p}_pkg} has a run path into the build: ${entry}")
      endif()
    endforeach()
  endforeach()
endforeach()

file(REMOVE_RECURSE "${work}")
message(STATUS "Debian packages ${packages}: contents as expected, no build-tree run paths")
