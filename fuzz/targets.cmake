# The fuzz targets, and what each needs beside the library: read by
# fuzz/ to build them for libFuzzer and by tests/ to replay their corpora.
find_package(nlohmann_json 3 REQUIRED)
find_package(ZLIB)
find_package(OpenSSL)
find_package(SQLite3)

set(GOPHER_FUZZ_TARGETS fuzz_menu_line fuzz_json fuzz_uri fuzz_menu_reader
  fuzz_flags fuzz_json_scan fuzz_menu_scan fuzz_socks fuzz_resolve fuzz_fetch)
# The programs', where they are built.
if(TARGET gopher-mirror)
  list(APPEND GOPHER_FUZZ_TARGETS fuzz_robots fuzz_manifest fuzz_layout
    fuzz_warc)
endif()
if(TARGET gopher_http_pages)
  list(APPEND GOPHER_FUZZ_TARGETS fuzz_gateway)
endif()
set(_mirror ${PROJECT_SOURCE_DIR}/examples/mirror)

set(GOPHER_FUZZ_LIBS_fuzz_json nlohmann_json::nlohmann_json)
set(GOPHER_FUZZ_SOURCES_fuzz_flags ${PROJECT_SOURCE_DIR}/examples/common/flags.cpp)
set(GOPHER_FUZZ_SOURCES_fuzz_robots ${_mirror}/robots.cpp)
set(GOPHER_FUZZ_SOURCES_fuzz_manifest ${_mirror}/manifest.cpp
  ${_mirror}/store.cpp ${_mirror}/layout.cpp ${_mirror}/digest.cpp
  ${_mirror}/db.cpp)
set(GOPHER_FUZZ_LIBS_fuzz_manifest OpenSSL::Crypto SQLite::SQLite3)
set(GOPHER_FUZZ_SOURCES_fuzz_layout ${_mirror}/layout.cpp)
set(GOPHER_FUZZ_SOURCES_fuzz_warc ${_mirror}/warc.cpp ${_mirror}/store.cpp
  ${_mirror}/manifest.cpp ${_mirror}/layout.cpp ${_mirror}/digest.cpp
  ${_mirror}/db.cpp)
set(GOPHER_FUZZ_LIBS_fuzz_warc OpenSSL::Crypto ZLIB::ZLIB SQLite::SQLite3)
set(GOPHER_FUZZ_LIBS_fuzz_gateway gopher_http_pages)

# A target `name` built from fuzz/<target>.cpp, the sources and libraries
# it needs, and the given further sources (the replaying main, or none).
function(gopher_fuzz_executable name target)
  add_executable(${name} ${PROJECT_SOURCE_DIR}/fuzz/${target}.cpp
    ${GOPHER_FUZZ_SOURCES_${target}} ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE gopher gopher_warnings
    ${GOPHER_FUZZ_LIBS_${target}})
endfunction()
