# The Windows cross-build (preset `windows`, toolchain cmake/mingw-w64.cmake).
#
# Dependencies: scripts/windows-deps.sh builds libyaml, {fmt}, spdlog and libsodium from
# their Debian source packages inside the build tree, with the mingw g++ whose
# C++ library the programs link, and gives one include
# folder that also links to the header-only libraries; here they become the
# same imported targets that find_package and pkg-config give the Linux build.
# GoogleTest is built from Debian's /usr/src/googletest with our compiler.
#
# Tests run under Wine (scripts/wine-run.sh, a prefix of their own in the
# build folder); tests/windows/ starts one persistent wineserver for the whole
# ctest run and stops it at the end.

set(CORVANTA_WINDOWS_DEPS ${CMAKE_BINARY_DIR}/windows-deps)
execute_process(
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/windows-deps.sh ${CORVANTA_WINDOWS_DEPS}
          ${CORVANTA_MINGW_CC} ${CORVANTA_MINGW_CXX} ${CMAKE_AR}
  RESULT_VARIABLE windows_deps_result)
if(NOT windows_deps_result EQUAL 0)
  message(FATAL_ERROR "scripts/windows-deps.sh failed (${windows_deps_result})")
endif()

function(corvanta_windows_library target file)
  cmake_parse_arguments(L "" "" "DEFINITIONS;LINK" ${ARGN})
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${CORVANTA_WINDOWS_DEPS}/lib/${file}
    INTERFACE_INCLUDE_DIRECTORIES ${CORVANTA_WINDOWS_DEPS}/include
    INTERFACE_COMPILE_DEFINITIONS "${L_DEFINITIONS}"
    INTERFACE_LINK_LIBRARIES "${L_LINK}")
endfunction()
corvanta_windows_library(fmt::fmt libfmt.a)
corvanta_windows_library(spdlog::spdlog libspdlog.a
  DEFINITIONS SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL LINK fmt::fmt)
corvanta_windows_library(PkgConfig::YAML libyaml.a DEFINITIONS YAML_DECLARE_STATIC)
# libsodium's random numbers come from advapi32 (RtlGenRandom).
corvanta_windows_library(PkgConfig::SODIUM libsodium.a DEFINITIONS SODIUM_STATIC LINK advapi32)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${CORVANTA_WINDOWS_DEPS}/include)
# Asio and CLI11 are included through the same folder.
include_directories(SYSTEM ${CORVANTA_WINDOWS_DEPS}/include)
# Asio wants the Windows 10 API level and sockets without the old winsock.h.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX)

set(CORVANTA_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine.sh ${CORVANTA_WINE_PREFIX} run)
