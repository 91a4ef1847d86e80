# Platform facts of this build: where the trusted executables live, who owns them, and the roots
# of the kernel trees the programs read. The product build points at the install prefix and
# trusts root; a test build points at the build tree and a fake root, and trusts the building
# user. Nothing at run time changes these.
set(RODUVERA_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(RODUVERA_APP_INSTALLED "${CMAKE_INSTALL_FULL_BINDIR}/roduvera")
set(RODUVERA_HELPER_INSTALLED "${CMAKE_INSTALL_FULL_LIBEXECDIR}/roduvera-helper")
# The tray application's module, which the program loads to run it: the installed one, or in a
# test build the build tree's, wherever its program was installed or copied to.
set(RODUVERA_APP_MODULE "${CMAKE_INSTALL_FULL_LIBDIR}/roduvera/roduvera-app.so")
# Where the icon themes with the installed icons are: the tray item points its host there.
set(RODUVERA_ICON_DIR "${CMAKE_INSTALL_FULL_DATADIR}/icons")

if(RODUVERA_TEST_BUILD)
    set(RODUVERA_TEST_BUILD_BOOL true)
    execute_process(COMMAND id -u OUTPUT_VARIABLE RODUVERA_OWNER_UID OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(RODUVERA_FAKE_ROOT "${CMAKE_BINARY_DIR}/fakeroot")
    set(RODUVERA_TRUSTED_APPS
        "\"${RODUVERA_APP_INSTALLED}\", \"${CMAKE_BINARY_DIR}/app/roduvera\", \"${CMAKE_BINARY_DIR}/tests/roduvera-test-client\", \"${CMAKE_BINARY_DIR}/tests/roduvera-link-client\"")
    set(RODUVERA_TRUSTED_HELPERS
        "\"${RODUVERA_HELPER_INSTALLED}\", \"${CMAKE_BINARY_DIR}/helper/roduvera-helper\"")
    set(RODUVERA_APP_MODULE "${CMAKE_BINARY_DIR}/app/roduvera-app.so")
    set(RODUVERA_SYSFS_ROOT "${RODUVERA_FAKE_ROOT}/sys")
    set(RODUVERA_ACPI_LID_ROOT "${RODUVERA_FAKE_ROOT}/proc/acpi/button/lid")
    set(RODUVERA_RUN_DIR "${RODUVERA_FAKE_ROOT}/run/roduvera-helper")
else()
    set(RODUVERA_TEST_BUILD_BOOL false)
    set(RODUVERA_OWNER_UID 0)
    set(RODUVERA_FAKE_ROOT "")
    set(RODUVERA_TRUSTED_APPS "\"${RODUVERA_APP_INSTALLED}\"")
    set(RODUVERA_TRUSTED_HELPERS "\"${RODUVERA_HELPER_INSTALLED}\"")
    set(RODUVERA_SYSFS_ROOT "/sys")
    set(RODUVERA_ACPI_LID_ROOT "/proc/acpi/button/lid")
    set(RODUVERA_RUN_DIR "/run/roduvera-helper")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/BuildConfig.h.in
               ${CMAKE_BINARY_DIR}/generated/roduvera/BuildConfig.h @ONLY)
add_library(roduvera_build_config INTERFACE)
target_include_directories(roduvera_build_config INTERFACE ${CMAKE_BINARY_DIR}/generated)
