# Read by cpack after its configuration: VEXO_PACKAGE_LOCAL=1 in the environment makes the
# package of the stand-in service's program, for the test command's install round trip.
if("$ENV{VEXO_PACKAGE_LOCAL}" STREQUAL "1")
  set(CPACK_COMPONENTS_ALL local desktop)
  set(CPACK_DEBIAN_PACKAGE_NAME vexo-dictation-local)
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS vexo-dictation)
endif()
