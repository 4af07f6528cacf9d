# The Windows program (vexo-dictation.exe): the product's libraries, the Win32 window shell and the
# Windows choice of facilities. Its web-view windows are left out: WebView2 cannot be had here.

# src/platform: the facility interfaces and their in-process stand-in; the desktops of other
# systems and the other choose step stay out.
vexo_glob_sources(PLATFORM_SOURCES src/platform)
list(FILTER PLATFORM_SOURCES EXCLUDE REGEX "/src/platform/(gtk|linux|choose|windows)/")
# The Unix forms of the single-instance hand-over and the package install belong to the X11 shell.
list(FILTER PLATFORM_SOURCES EXCLUDE REGEX "/src/platform/(single_instance_socket|package_install)\\.cpp$")
# The RtAudio microphone is built with the Windows facilities, which link RtAudio.
list(FILTER PLATFORM_SOURCES EXCLUDE REGEX "/src/platform/rtaudio_microphone\\.cpp$")
add_library(vexo_platform STATIC ${PLATFORM_SOURCES})
target_link_libraries(vexo_platform PUBLIC vexo_base)

# The page asset table is made by its generator built for this machine, as the Unicode table is.
set(embed_host "${CMAKE_BINARY_DIR}/host/vexo-embed-assets")
set(embed_sources "${PROJECT_SOURCE_DIR}/tools/embed_assets/main.cpp" "${PROJECT_SOURCE_DIR}/src/context/csp.cpp")
set(embed_host_sources "${PROJECT_SOURCE_DIR}/src/base/files.cpp" "${PROJECT_SOURCE_DIR}/src/base/json.cpp"
  "${PROJECT_SOURCE_DIR}/src/base/crypto.cpp")
add_custom_command(OUTPUT "${embed_host}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/host"
  COMMAND "${VEXO_HOST_CXX}" -std=c++23 -O1 -I "${PROJECT_SOURCE_DIR}/src" -o "${embed_host}" ${embed_sources}
          ${embed_host_sources} -lbrotlienc -lcrypto -lsodium
  DEPENDS ${embed_sources} ${embed_host_sources}
  COMMENT "Building the page asset generator for this machine" VERBATIM)
add_custom_target(vexo_embed_host DEPENDS "${embed_host}")
set(VEXO_EMBED_ASSETS "${embed_host}")

# The product: every subsystem folder in one library.
vexo_glob_sources(CORE_SOURCES src/app src/shared src/hotkeys src/dictation src/account src/surfaces src/context)
list(FILTER CORE_SOURCES EXCLUDE REGEX "/src/shared/built_origins\\.cpp$")
add_library(vexo_core STATIC ${CORE_SOURCES})
target_link_libraries(vexo_core PUBLIC vexo_platform vexo_base PRIVATE PNG::PNG)
add_subdirectory(src/context)
add_dependencies(vexo_page_table vexo_embed_host)
# mingw's GCC 12 takes the give-back's optional time for one read before it is set.
set_source_files_properties("${PROJECT_SOURCE_DIR}/src/dictation/private_clip.cpp" PROPERTIES
  COMPILE_OPTIONS "-Wno-maybe-uninitialized")

# src/platform/windows/shell*: the Win32 window shell; src/platform/choose/choose_windows.cpp picks
# the bundle.
file(GLOB windows_shell_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/platform/windows/shell*.cpp")
add_library(vexo_windows_shell STATIC ${windows_shell_sources})
target_link_libraries(vexo_windows_shell PUBLIC vexo_platform PRIVATE vexo_windows_facilities user32 gdi32 shell32 shcore advapi32)
add_library(vexo_platform_choice STATIC "${PROJECT_SOURCE_DIR}/src/platform/choose/choose_windows.cpp")
target_link_libraries(vexo_platform_choice PUBLIC vexo_platform PRIVATE vexo_windows_shell)
target_link_libraries(vexo_platform_choice PRIVATE vexo_windows_facilities)

# The service origins, one small library per build of the program.
function(vexo_windows_origins name api site)
  add_library(${name} STATIC "${PROJECT_SOURCE_DIR}/src/shared/built_origins.cpp")
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_compile_definitions(${name} PRIVATE VEXO_BUILT_API_ORIGIN="${api}" VEXO_BUILT_SITE_ORIGIN="${site}")
endfunction()
vexo_windows_origins(vexo_origins "${VEXO_API_ORIGIN}" "${VEXO_SITE_ORIGIN}")
vexo_windows_origins(vexo_origins_local "http://127.0.0.1:${VEXO_LOCAL_PORT}" "http://127.0.0.1:${VEXO_LOCAL_PORT}")

# The shipped program, and the same program for the stand-in service on loopback (the self-test).
# Both are windowed programs (no console of their own), with the icon, version and manifest.
enable_language(RC)
foreach(program vexo-dictation vexo-dictation-local)
  add_executable(${program} WIN32 "${PROJECT_SOURCE_DIR}/src/main.cpp")
  target_link_libraries(${program} PRIVATE vexo_core vexo_platform_choice)
endforeach()
target_link_libraries(vexo-dictation PRIVATE vexo_origins)
target_link_libraries(vexo-dictation-local PRIVATE vexo_origins_local)
target_sources(vexo-dictation-local PRIVATE "${PROJECT_BINARY_DIR}/generated/resources.rc")

if(VEXO_BUILD_TESTS)
  # The stand-in service's own suites under Wine (the emulator of windows-targets.cmake).
  file(GLOB devservice_tests CONFIGURE_DEPENDS "${tests}/devservice/*.cpp")
  add_executable(test_devservice ${devservice_tests} "${tests}/support/test_main.cpp")
  target_link_libraries(test_devservice PRIVATE vexo_windows_test_support)
  add_test(NAME devservice COMMAND test_devservice)
  set_tests_properties(devservice PROPERTIES LABELS devservice TIMEOUT 600)

  # The Win32 window shell: Wine makes windows only on a display, so it runs on one of its own
  # (scripts/wine-desktop-run.sh, one program at a time in its prefix). It draws nothing.
  add_executable(test_windows_shell "${tests}/windows_shell/shell_test.cpp" "${tests}/support/test_main.cpp")
  target_link_libraries(test_windows_shell PRIVATE vexo_windows_shell vexo_windows_test_support)
  set_target_properties(test_windows_shell PROPERTIES CROSSCOMPILING_EMULATOR
    "${PROJECT_SOURCE_DIR}/scripts/wine-desktop-run.sh;${CMAKE_BINARY_DIR}/wine-desktop-prefix")
  add_test(NAME windows_shell COMMAND test_windows_shell)
  set_tests_properties(windows_shell PROPERTIES LABELS "desktop;windows_shell" TIMEOUT 600)

  # The program's self-test of a spoken clip against the stand-in service, both as Windows programs
  # under Wine, with a prefix and a display of its own.
  add_test(NAME wine_self_test COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/wine-self-test.sh" "${CMAKE_BINARY_DIR}")
  set_tests_properties(wine_self_test PROPERTIES LABELS "desktop;self_test" TIMEOUT 600)
endif()
