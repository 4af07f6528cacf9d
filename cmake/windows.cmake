# The Windows program's libraries, cross-built by scripts/windows-deps.sh into VEXO_WINDOWS_DEPS:
# the same imported targets the Linux build finds through its packages, so every library below
# links them by the same names.
if(NOT VEXO_WINDOWS_DEPS OR NOT EXISTS "${VEXO_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "VEXO_WINDOWS_DEPS must name the folder scripts/windows-deps.sh prints")
endif()
set(deps_include "${VEXO_WINDOWS_DEPS}/include")
set(deps_lib "${VEXO_WINDOWS_DEPS}/lib")

# Windows 10's API; the SDK headers' min/max macros would break std::min and std::max.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

# vexo_windows_library(target file [LINKS libraries...] [DEFINES definitions...])
function(vexo_windows_library name file)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "LINKS;DEFINES")
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${deps_lib}/${file}"
    INTERFACE_INCLUDE_DIRECTORIES "${deps_include}" INTERFACE_LINK_LIBRARIES "${arg_LINKS}"
    INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINES}")
endfunction()

# Header-only Boost (through the deps folder's link, never /usr/include itself).
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${deps_include}"
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
# There is no Boost.URL library for Windows: its sources, compiled once from their own header.
file(WRITE "${CMAKE_BINARY_DIR}/generated/boost_url.cpp" "#include <boost/url/src.hpp>\n")
add_library(vexo_boost_url STATIC "${CMAKE_BINARY_DIR}/generated/boost_url.cpp")
target_link_libraries(vexo_boost_url PUBLIC Boost::headers)
target_compile_options(vexo_boost_url PRIVATE -w)
add_library(Boost::url ALIAS vexo_boost_url)

vexo_windows_library(OpenSSL::Crypto libcrypto.a LINKS ws2_32 gdi32 crypt32 advapi32 user32)
vexo_windows_library(OpenSSL::SSL libssl.a LINKS OpenSSL::Crypto)
vexo_windows_library(PkgConfig::SODIUM libsodium.a DEFINES SODIUM_STATIC LINKS advapi32)
vexo_windows_library(vexo_brotli_common libbrotlicommon-static.a)
vexo_windows_library(vexo_brotli_dec libbrotlidec-static.a LINKS vexo_brotli_common)
vexo_windows_library(PkgConfig::BROTLI libbrotlienc-static.a LINKS vexo_brotli_dec vexo_brotli_common)
vexo_windows_library(ZLIB::ZLIB libz.a)
vexo_windows_library(PNG::PNG libpng16.a LINKS ZLIB::ZLIB)
# RtAudio's WASAPI backend; its header lays out its stream by the backend's define.
if(NOT EXISTS "${deps_lib}/librtaudio.a")
  message(FATAL_ERROR "${VEXO_WINDOWS_DEPS} has no RtAudio: run scripts/windows-deps.sh for the folder it prints")
endif()
vexo_windows_library(RtAudio::rtaudio librtaudio.a DEFINES __WINDOWS_WASAPI__
  LINKS ole32 winmm ksuser mfplat mfuuid wmcodecdspuuid uuid)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${deps_include}")

# GoogleTest from the host's sources, built for Windows with the rest.
if(VEXO_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)  # makes GTest::gtest, GTest::gmock
endif()
