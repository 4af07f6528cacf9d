# The Debian package of the program, made by CPack from the normal build (`cpack --config
# build/CPackConfig.cmake`): the program in /usr/bin, its desktop entry (which also names it the
# handler of its URL scheme), its icons in the hicolor theme and the licences of what is compiled
# into it. Nothing a person chooses at run time (start at login) is in it.
set(CMAKE_INSTALL_DOCDIR share/doc/vexo-dictation)
include(GNUInstallDirs)

install(TARGETS vexo-dictation RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
# The same program for the stand-in service, under the program's own name: only the test
# command's package round trip takes it (VEXO_PACKAGE_LOCAL=1 at cpack time).
install(PROGRAMS $<TARGET_FILE:vexo-dictation-local> DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME vexo-dictation COMPONENT local EXCLUDE_FROM_ALL)
# Copied as a plain file, so stripped here as the program target is by CPack.
install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vexo-dictation\")"
        COMPONENT local EXCLUDE_FROM_ALL)

install(FILES ${PROJECT_SOURCE_DIR}/package/ai.vexo.dictation.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)
foreach(icon IN ITEMS "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:256x256" "icon.png:512x512")
  string(REPLACE ":" ";" parts ${icon})
  list(GET parts 0 file)
  list(GET parts 1 size)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME ai.vexo.dictation.png COMPONENT desktop)
endforeach()

# The copyright file names the program's own terms and those of what is compiled into it: the
# networking and JSON libraries' headers, the Unicode tables and the pages' fonts.
set(VEXO_COPYRIGHT ${CMAKE_BINARY_DIR}/package/copyright)
file(WRITE ${VEXO_COPYRIGHT} "Vorlo (vexo-dictation): copyright its makers.\n\nCompiled into the program:\n")
foreach(part IN ITEMS "Boost (Asio, Beast):/usr/share/doc/libboost1.81-dev/copyright"
                      "nlohmann-json:/usr/share/doc/nlohmann-json3-dev/copyright"
                      "Unicode character data:/usr/share/doc/unicode-data/copyright"
                      "Fonts of the pages:${PROJECT_SOURCE_DIR}/web/fonts/OFL.txt")
  string(FIND "${part}" ":" colon)
  string(SUBSTRING "${part}" 0 ${colon} title)
  math(EXPR after "${colon} + 1")
  string(SUBSTRING "${part}" ${after} -1 source)
  if(EXISTS ${source})
    file(READ ${source} text)
    file(APPEND ${VEXO_COPYRIGHT} "\n==== ${title} ====\n\n${text}")
  endif()
endforeach()
install(FILES ${VEXO_COPYRIGHT} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT desktop)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexo-dictation)
set(CPACK_PACKAGE_VENDOR "Vexo")
set(CPACK_PACKAGE_CONTACT "Vexo <support@vexo.test>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Dictation: hold a key, speak, and the words are typed where you are")
set(CPACK_PACKAGE_DESCRIPTION "Vorlo lives in the notification area: hold the dictation keys, speak, let go,\nand the words are typed into the application that had the focus.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The build keeps its debug information; the package does not need it.
set(CPACK_STRIP_FILES ON)
# One package of the chosen components (see package/choice.cmake).
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL program desktop)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/package/choice.cmake)
include(CPack)
