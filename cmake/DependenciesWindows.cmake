# The MinGW-w64 cross build: static libraries and header-only libraries from PELLORA_WIN_PREFIX
# (made by scripts/build-windows), under the same target names as the Linux build uses.
set(WIN_INCLUDE "${PELLORA_WIN_PREFIX}/include")
find_package(Threads REQUIRED)

# fmt and spdlog as headers only: no Windows build of their libraries is needed.
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE "${WIN_INCLUDE}")
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
add_library(spdlog::spdlog INTERFACE IMPORTED)
target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${WIN_INCLUDE}")
set(TOML11_INCLUDE_DIR "${WIN_INCLUDE}")
set(TSL_ORDERED_MAP_INCLUDE_DIR "${WIN_INCLUDE}")

set(OPENSSL_ROOT_DIR "${PELLORA_WIN_PREFIX}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)

find_package(CURL REQUIRED CONFIG)
if(NOT TARGET CURL::libcurl)
  message(FATAL_ERROR "the Windows curl build has no CURL::libcurl target")
endif()

# libzip's package names ZLIB::ZLIB without finding it: MinGW's zlib from Debian.
set(ZLIB_USE_STATIC_LIBS ON)  # the program needs no zlib1.dll
find_package(ZLIB REQUIRED)
find_package(libzip REQUIRED CONFIG)
# SQLite (the download history), built into the prefix from its one-file form.
find_package(SQLite3 REQUIRED)
add_library(PkgConfig::LIBZIP INTERFACE IMPORTED)
target_link_libraries(PkgConfig::LIBZIP INTERFACE libzip::zip)

if(PELLORA_BUILD_TESTS)
  # GoogleTest from Debian's sources, built with the cross compiler.
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
endif()
if(PELLORA_BUILD_GUI)
  set(wxWidgets_CONFIG_EXECUTABLE "${PELLORA_WIN_PREFIX}/bin/wx-config")
  # wx-config names its folders with full paths, which the cross root would move again.
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
  find_package(wxWidgets 3.2 REQUIRED COMPONENTS core base)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
endif()
