# nlohmann_json::nlohmann_json for the tools and their tests. The JSON library is header-only, so a
# cross build whose target tree has no package of it uses the build machine's headers: only the
# nlohmann/ folder is put on the include path (through a link in the build tree), never the build
# machine's whole include folder, whose C and C++ headers are not the target's.
if(TARGET nlohmann_json::nlohmann_json)
  return()
endif()
find_package(nlohmann_json 3 QUIET)
if(nlohmann_json_FOUND)
  return()
endif()
if(CMAKE_CROSSCOMPILING)
  find_path(KIVO_NLOHMANN_JSON_HOST_INCLUDE_DIR nlohmann/json.hpp
            PATHS /usr/include /usr/local/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
            DOC "The build machine's folder holding nlohmann/json.hpp, for a cross build")
  if(KIVO_NLOHMANN_JSON_HOST_INCLUDE_DIR)
    set(kivo_json_dir "${PROJECT_BINARY_DIR}/kivo_host_headers")
    file(MAKE_DIRECTORY "${kivo_json_dir}")
    file(CREATE_LINK "${KIVO_NLOHMANN_JSON_HOST_INCLUDE_DIR}/nlohmann" "${kivo_json_dir}/nlohmann"
         SYMBOLIC)
    add_library(kivo_nlohmann_json INTERFACE)
    target_include_directories(kivo_nlohmann_json SYSTEM INTERFACE "${kivo_json_dir}")
    add_library(nlohmann_json::nlohmann_json ALIAS kivo_nlohmann_json)
    message(STATUS "nlohmann-json for the target: the build machine's headers in "
                   "${KIVO_NLOHMANN_JSON_HOST_INCLUDE_DIR}/nlohmann")
    return()
  endif()
endif()
message(FATAL_ERROR
  "The tools (tools/) need the nlohmann JSON library: on Debian, apt-get install "
  "nlohmann-json3-dev. Or configure with -DKIVO_BUILD_TOOLS=OFF to build without them.")
