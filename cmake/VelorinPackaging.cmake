# Debian packages made by CPack from the install components
# (cmake/VelorinInstall.cmake):
#   velorin-update  the command line, the desktop application and what
#                   makes it part of the desktop (component updater)
#   velorin-repo    the repository publisher (component repo)
# scripts/package.sh builds them in Release; their version is the project's.
set(VELORIN_PACKAGE_MAINTAINER "Velorin Update maintainers <updater@velorin.example>" CACHE STRING
    "Maintainer field of the Debian packages")
set(VELORIN_PACKAGE_HOMEPAGE "https://velorin.example/update" CACHE STRING
    "Homepage field of the Debian packages")

# Each package's /usr/share/doc/<package>: the copyright and, compressed, the
# changelog (packaging/debian/). Its newest entry names the project's
# version; scripts/test-packages.sh checks that they agree.
set(velorin_changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${velorin_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
  COMMAND gzip -9nc ${VELORIN_PACKAGING_DIR}/debian/changelog > ${velorin_changelog_gz}
  DEPENDS ${VELORIN_PACKAGING_DIR}/debian/changelog
  COMMENT "Debian changelog")
add_custom_target(velorin_changelog ALL DEPENDS ${velorin_changelog_gz})
foreach(package IN ITEMS velorin-update:updater velorin-repo:repo)
  string(REPLACE ":" ";" package ${package})
  list(GET package 0 name)
  list(GET package 1 component)
  install(FILES ${VELORIN_PACKAGING_DIR}/debian/copyright ${velorin_changelog_gz}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${name} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velorin-update)
set(CPACK_PACKAGE_VENDOR Velorin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VELORIN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_HOMEPAGE_URL ${VELORIN_PACKAGE_HOMEPAGE})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL updater repo)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELORIN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${VELORIN_PACKAGE_HOMEPAGE})
# Files in /usr/share/doc and the manual pages are mode 644, folders 755,
# whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_UPDATER_PACKAGE_NAME velorin-update)
set(CPACK_DEBIAN_UPDATER_PACKAGE_SECTION sound)
# The application's own fonts; it falls back to the desktop's when missing.
set(CPACK_DEBIAN_UPDATER_PACKAGE_RECOMMENDS fonts-roboto-unhinted)
set(CPACK_COMPONENT_UPDATER_DESCRIPTION
    "firmware updater for Velorin MIDI pedals
Velorin Update finds the Velorin pedals on the computer's MIDI ports, compares
the firmware of each with the latest that the maker publishes, and installs
firmware: as SysEx messages, through the boot-control protocol of one family,
or over USB DFU. It recovers pedals left in their boot code by an interrupted
update.
.
The package has the desktop application (in the menu as Velorin Update), the
command line velorin-update with its manual page and bash completion, and a
udev rule that lets the user at the desktop reach a pedal's USB DFU loader
without root.")

set(CPACK_DEBIAN_REPO_PACKAGE_NAME velorin-repo)
set(CPACK_DEBIAN_REPO_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_REPO_DESCRIPTION
    "publisher of Velorin pedal firmware repositories
velorin-repo adds firmware files of Velorin MIDI pedals (.syx, .dfu) to a
static firmware repository as read by velorin-update, prints the folder key
of a pedal type, and serves a repository over HTTP on the loopback interface
for trying it out. Any static web server can serve the repository.")

include(CPack)
