# What cmake --install puts where, in two components that become the two
# Debian packages (cmake/VelorinPackaging.cmake):
#   updater  velorin-update, velorin-update-gui, the menu entry, icons,
#            AppStream metadata, the udev rule of the DFU loader, their
#            manual pages and bash completion
#   repo     velorin-repo, its manual page and bash completion
# The simulator and the other test tools are never installed.
include(GNUInstallDirs)

set(VELORIN_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule of the DFU loader goes (relative to the prefix). udev reads /usr/lib/udev/rules.d and /etc/udev/rules.d, not /usr/local")
set(VELORIN_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" CACHE STRING
    "Where the bash completion scripts go (relative to the prefix)")

# Manual pages are made at build time by help2man from the programs' own
# --help, so that they say what the programs accept; a page's further
# sections (environment, files, see also) come from an include file beside
# it in packaging/man/.
find_program(VELORIN_HELP2MAN help2man)
find_program(VELORIN_GZIP gzip)
# Sanitizer builds are for testing, not installing: no pages by default.
if(VELORIN_HELP2MAN AND VELORIN_GZIP AND NOT (VELORIN_SANITIZE OR VELORIN_TSAN))
  set(velorin_manpages_default ON)
else()
  set(velorin_manpages_default OFF)
endif()
option(VELORIN_MANPAGES "Make and install the manual pages (needs help2man and gzip)" ${velorin_manpages_default})
if(VELORIN_MANPAGES AND NOT (VELORIN_HELP2MAN AND VELORIN_GZIP))
  message(FATAL_ERROR "VELORIN_MANPAGES needs help2man and gzip (Debian packages help2man, gzip)")
endif()

set(VELORIN_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)

# velorin_install_manpage(TARGET target DESCRIPTION text COMPONENT component
#                         [COMMANDS subcommand...] [ENVIRONMENT VAR=value...])
# Makes man/<program>.1.gz in the target's build folder from the program's
# --help (and, per subcommand, `<program> COMMAND --help`) with the include
# file packaging/man/<program>.h2m, and installs it to share/man/man1.
# ENVIRONMENT is what the program needs to print its help at build time.
function(velorin_install_manpage)
  cmake_parse_arguments(ARG "" "TARGET;DESCRIPTION;COMPONENT" "COMMANDS;ENVIRONMENT" ${ARGN})
  if(NOT VELORIN_MANPAGES)
    return()
  endif()
  get_target_property(name ${ARG_TARGET} OUTPUT_NAME)
  if(NOT name)
    set(name ${ARG_TARGET})
  endif()
  set(include ${VELORIN_PACKAGING_DIR}/man/${name}.h2m)
  set(script ${VELORIN_PACKAGING_DIR}/man/make-manpage.sh)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${name}.1.gz)
  list(JOIN ARG_COMMANDS " " commands)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E env ${ARG_ENVIRONMENT}
            bash ${script} --help2man ${VELORIN_HELP2MAN} --program $<TARGET_FILE:${ARG_TARGET}> --name ${name}
            --version ${PROJECT_VERSION} --description "${ARG_DESCRIPTION}" --include ${include}
            "--commands=${commands}" --out ${page}
    DEPENDS ${ARG_TARGET} ${include} ${script}
    COMMENT "Manual page ${name}(1)"
    VERBATIM)
  add_custom_target(${name}-manpage ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${ARG_COMPONENT})
endfunction()

# velorin_install_completion(NAME program COMPONENT component)
# Installs packaging/completion/<program>.bash as the program's bash completion.
function(velorin_install_completion)
  cmake_parse_arguments(ARG "" "NAME;COMPONENT" "" ${ARGN})
  install(FILES ${VELORIN_PACKAGING_DIR}/completion/${ARG_NAME}.bash
          DESTINATION ${VELORIN_BASH_COMPLETION_DIR} RENAME ${ARG_NAME} COMPONENT ${ARG_COMPONENT})
endfunction()
