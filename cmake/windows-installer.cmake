# The Windows installer of a native build (cmake --preset windows, then cpack --preset windows):
# an NSIS setup program that puts quillon.exe and what it needs under Program Files, with a
# Start menu entry and an uninstaller. Written from CPack's NSIS documentation; not yet tried
# on a Windows machine.

install(TARGETS quillon_exe RUNTIME DESTINATION bin)
# The DLLs that vcpkg's libraries and Qt need beside the program.
install(CODE [[
  file(GET_RUNTIME_DEPENDENCIES
    EXECUTABLES $<TARGET_FILE:quillon_exe>
    RESOLVED_DEPENDENCIES_VAR quillon_dlls
    PRE_EXCLUDE_REGEXES "api-ms-.*" "ext-ms-.*"
    POST_EXCLUDE_REGEXES ".*[/\\\\][Ss]ystem32[/\\\\].*")
  file(INSTALL ${quillon_dlls} DESTINATION ${CMAKE_INSTALL_PREFIX}/bin)
]])

set(CPACK_GENERATOR NSIS)
set(CPACK_PACKAGE_NAME Quillon)
set(CPACK_PACKAGE_VENDOR Quillon)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kits, samples and firmware for the drum module")
set(CPACK_PACKAGE_INSTALL_DIRECTORY Quillon)
set(CPACK_PACKAGE_EXECUTABLES quillon Quillon)  # the Start menu entry
set(CPACK_NSIS_DISPLAY_NAME Quillon)
set(CPACK_NSIS_PACKAGE_NAME Quillon)
set(CPACK_NSIS_INSTALLED_ICON_NAME bin\\quillon.exe)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_MODIFY_PATH OFF)
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
  set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
endif()
include(CPack)
