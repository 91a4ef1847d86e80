# The Debian package of the product build: `cpack -G DEB` in build/product (scripts/package.sh).
# Binaries are stripped into the package and their debug information goes to roduvera-dbgsym.
set(CPACK_PACKAGE_NAME "roduvera")
set(CPACK_PACKAGE_VENDOR "ruvev")
set(CPACK_PACKAGE_CONTACT "roduvera developers <roduvera@ruvev.it>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://ruvev.it/roduvera")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keep a laptop awake with its lid closed, on demand")
set(CPACK_PACKAGE_DESCRIPTION [=[
roduvera keeps a laptop awake while its lid is closed, on the user's demand,
and lets it sleep normally again as soon as the user turns the feature off or
a safety guard trips: when the laptop gets too warm, is unplugged from power
or runs its battery down to a chosen floor.

The tray application turns keep-awake on and off and holds the idle
inhibitors; a small helper on the system bus, started on demand by D-Bus and
systemd, takes logind's lid-switch and sleep inhibitor for it and switches
the internal panel off when the lid closes without an external display.]=])

set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the helper talks to at run time: the system bus, systemd (unit, logind) and polkit, which
# decides per connection whether its caller may keep the machine awake. UPower gives the
# battery guard its power readings; without it they come from sysfs.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "dbus, systemd, polkitd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "upower")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_GENERATOR "DEB")
# Maintainer scripts, with the helper's unit and bus name.
set(RODUVERA_UNIT_NAME it.ruvev.roduvera.helper.service)
set(RODUVERA_BUS_NAME it.ruvev.roduvera.helper)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "")
foreach(script postinst prerm postrm)
    configure_file(${CMAKE_SOURCE_DIR}/data/system/debian/${script}.in
        ${CMAKE_BINARY_DIR}/debian-scripts/${script} @ONLY)
    list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian-scripts/${script})
endforeach()

# The package's own documents: the machine-readable copyright file and the Debian changelog;
# and the one lintian tag that does not apply to it, with the reason.
set(RODUVERA_DEB_VERSION "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
set(debian_docs ${CMAKE_BINARY_DIR}/debian-docs)
configure_file(${CMAKE_SOURCE_DIR}/data/system/debian/changelog.in ${debian_docs}/changelog.Debian
    @ONLY)
execute_process(COMMAND gzip -9nf ${debian_docs}/changelog.Debian COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_SOURCE_DIR}/data/system/debian/copyright ${debian_docs}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/data/system/debian/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME roduvera)

include(CPack)
