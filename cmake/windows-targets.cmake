# What the Windows build makes so far: the libraries that are portable today and their tests,
# run under Wine by scripts/windows-tests.sh.
target_link_libraries(vexo_base PUBLIC ws2_32 mswsock)
# Asio's pipes (connect_pipe) name themselves with BCryptGenRandom.
target_link_libraries(vexo_base PUBLIC bcrypt)

# The lower-casing table of src/base/unicode_case, made by its generator built for this machine
# (the cross compiler's programs would not run here).
set(VEXO_UNICODE_DATA_DIR "/usr/share/unicode" CACHE PATH "Folder holding UnicodeData.txt and friends")
find_program(VEXO_HOST_CXX NAMES g++ c++ REQUIRED)
set(unicase "${PROJECT_SOURCE_DIR}/tools/unicase/gen_unicode_case.cpp")
set(unicase_host "${CMAKE_BINARY_DIR}/host/gen_unicode_case")
set(unicase_table "${CMAKE_BINARY_DIR}/generated/unicode_case_table.cpp")
add_custom_command(OUTPUT "${unicase_host}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/host"
  COMMAND "${VEXO_HOST_CXX}" -std=c++23 -O2 -o "${unicase_host}" "${unicase}"
  DEPENDS "${unicase}" COMMENT "Building the Unicode table generator for this machine" VERBATIM)
add_custom_command(OUTPUT "${unicase_table}"
  COMMAND "${unicase_host}" "${VEXO_UNICODE_DATA_DIR}" "${unicase_table}"
  DEPENDS "${unicase_host}" "${VEXO_UNICODE_DATA_DIR}/UnicodeData.txt" "${VEXO_UNICODE_DATA_DIR}/SpecialCasing.txt"
          "${VEXO_UNICODE_DATA_DIR}/DerivedCoreProperties.txt"
  COMMENT "Generating the Unicode lower-case table" VERBATIM)
target_sources(vexo_base PRIVATE "${unicase_table}")

# The stand-in service (tools/devservice), in process and as its own program.
file(GLOB DEVSERVICE_SOURCES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tools/devservice/*.cpp")
list(FILTER DEVSERVICE_SOURCES EXCLUDE REGEX "/main\\.cpp$")
add_library(vexo_devservice STATIC ${DEVSERVICE_SOURCES})
target_include_directories(vexo_devservice PUBLIC "${PROJECT_SOURCE_DIR}/tools")
target_link_libraries(vexo_devservice PUBLIC vexo_base)
add_executable(vexo-devservice "${PROJECT_SOURCE_DIR}/tools/devservice/main.cpp")
target_link_libraries(vexo-devservice PRIVATE vexo_devservice)

if(VEXO_BUILD_TESTS)
  enable_testing()
  # ctest runs each Windows test under Wine, in a prefix of the build folder's own.
  set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/scripts/wine-run.sh;${CMAKE_BINARY_DIR}/wine-prefix")
  set(tests "${PROJECT_SOURCE_DIR}/tests")
  add_library(vexo_windows_test_support STATIC "${tests}/support/temp_dir.cpp" "${tests}/support/test_certificate.cpp")
  target_include_directories(vexo_windows_test_support PUBLIC "${tests}")
  target_link_libraries(vexo_windows_test_support PUBLIC vexo_base vexo_devservice GTest::gtest GTest::gmock)

  # The suites of src/base that pass under Wine. The HTTP, TLS and WebSocket suites against the
  # in-process stand-in service build but do not finish under Wine yet.
  set(base_tests crypto files json log runtime unicode_case unicode url http http_tls websocket)
  list(TRANSFORM base_tests REPLACE "(.+)" "${tests}/base/\\1_test.cpp")
  add_executable(test_base ${base_tests} "${tests}/support/test_main.cpp")
  target_link_libraries(test_base PRIVATE vexo_windows_test_support)
  add_test(NAME base COMMAND test_base)
endif()

# Boost.Asio's pipes name themselves with the system's random source (BCryptGenRandom).
target_link_libraries(vexo_base PUBLIC bcrypt)

# src/platform/windows: the Win32 facilities behind the platform's interfaces (keys and typing,
# the clipboard, the desktop's windows, the process-level calls, the credential store and DPAPI,
# the microphone through WASAPI).
set(windows_facilities system_win32 system secrets message_clipboard clipboard input desktop audio)
list(TRANSFORM windows_facilities REPLACE "(.+)" "${PROJECT_SOURCE_DIR}/src/platform/windows/\\1.cpp")
add_library(vexo_windows_facilities STATIC ${windows_facilities} "${PROJECT_SOURCE_DIR}/src/platform/audio.cpp"
  "${PROJECT_SOURCE_DIR}/src/platform/rtaudio_microphone.cpp"
  "${PROJECT_SOURCE_DIR}/src/platform/system.cpp")
target_link_libraries(vexo_windows_facilities PUBLIC vexo_base
  PRIVATE RtAudio::rtaudio user32 gdi32 advapi32 crypt32 shell32 ole32 oleaut32 uuid iphlpapi dwmapi)

if(VEXO_BUILD_TESTS)
  # The facilities' tests, on a display of their own (scripts/wine-desktop-run.sh): each run makes
  # its Wine desktop afresh in the prefix and ends it, with the display, when the tests end.
  file(GLOB windows_facility_tests CONFIGURE_DEPENDS "${tests}/windows_facilities/*.cpp")
  enable_language(RC)
  # The private paste is the program's own code over the clipboard: built in, to run on the real one.
  add_executable(test_windows_facilities ${windows_facility_tests} "${tests}/windows_facilities/test_icon.rc"
    "${PROJECT_SOURCE_DIR}/src/dictation/private_clip.cpp" "${PROJECT_SOURCE_DIR}/src/platform/platform.cpp")
  # mingw's GCC 12 takes the give-back's optional time for one read before it is set.
  set_source_files_properties("${PROJECT_SOURCE_DIR}/src/dictation/private_clip.cpp" PROPERTIES
    COMPILE_OPTIONS "-Wno-maybe-uninitialized")
  target_link_libraries(test_windows_facilities PRIVATE vexo_windows_facilities vexo_windows_test_support PNG::PNG
    user32 gdi32 advapi32)
  target_compile_definitions(test_windows_facilities PRIVATE VEXO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(test_windows_facilities PROPERTIES CROSSCOMPILING_EMULATOR
    "${PROJECT_SOURCE_DIR}/scripts/wine-desktop-run.sh;${CMAKE_BINARY_DIR}/wine-desktop-prefix")
  # Links through the shell on a desktop of their own (see the test).
  set(links_test WindowsSystem.LinksGoToTheSchemesHandler)
  add_test(NAME windows_facilities COMMAND test_windows_facilities --gtest_filter=-${links_test})
  add_test(NAME windows_facilities_links COMMAND test_windows_facilities --gtest_filter=${links_test})
  set_tests_properties(windows_facilities windows_facilities_links PROPERTIES LABELS "desktop;windows_facilities"
    TIMEOUT 600)
endif()

if(VEXO_BUILD_TESTS)
  # The microphone under Wine: a Linux driver of this machine's own compiler owns the test's sound
  # server and its virtual microphones, and runs the probe (a hold's capture on the WASAPI facility)
  # under Wine against it, case by case.
  add_executable(windows_audio_probe "${tests}/windows_audio/audio_probe.cpp" "${PROJECT_SOURCE_DIR}/src/dictation/capture.cpp")
  target_link_libraries(windows_audio_probe PRIVATE vexo_windows_facilities)
  set(audio_driver "${CMAKE_BINARY_DIR}/host/test_wine_audio")
  set(audio_driver_sources "${tests}/windows_audio/wine_audio_test.cpp" "${tests}/desktop_support/sound_server.cpp"
    "${tests}/desktop_support/spawn.cpp")
  add_custom_command(OUTPUT "${audio_driver}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/host"
    COMMAND "${VEXO_HOST_CXX}" -std=c++23 -O1 -Wall -Wextra -I "${PROJECT_SOURCE_DIR}/src" -I "${tests}"
            -o "${audio_driver}" ${audio_driver_sources} -lgtest -pthread
    DEPENDS ${audio_driver_sources} COMMENT "Building the Wine microphone test's driver for this machine" VERBATIM)
  add_custom_target(test_wine_audio_driver ALL DEPENDS "${audio_driver}")
  add_test(NAME windows_audio COMMAND "${audio_driver}" "$<TARGET_FILE:windows_audio_probe>"
    "${PROJECT_SOURCE_DIR}/scripts/wine-run.sh" "${CMAKE_BINARY_DIR}/wine-audio-prefix")
  set_tests_properties(windows_audio PROPERTIES LABELS "desktop;windows_audio" TIMEOUT 600)
endif()
