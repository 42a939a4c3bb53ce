# Install rules and the Debian package. With the prefix /usr the files land where Debian expects
# them: /usr/sbin/jev, /usr/bin/jevq, /etc/jev/jev.cfg, /lib/systemd/system/jev.service,
# /etc/logrotate.d/jev, /usr/libexec/jev/ (the process helpers and the example scripts) and the
# manual pages.
include(GNUInstallDirs)

set(JEV_SBINDIR ${CMAKE_INSTALL_FULL_SBINDIR})
set(JEV_SYSCONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR})
set(JEV_LIBEXECDIR ${CMAKE_INSTALL_FULL_LIBEXECDIR})
set(JEV_STATEDIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib)
set(JEV_LOGDIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/log/jev)
set(JEV_DOCDIR ${CMAKE_INSTALL_FULL_DOCDIR})
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(JEV_UNITDIR /lib/systemd/system)
else()
  set(JEV_UNITDIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(pkg ${CMAKE_SOURCE_DIR}/packaging)
set(out ${CMAKE_BINARY_DIR}/packaging)
configure_file(${pkg}/jev.service.in ${out}/jev.service @ONLY)
configure_file(${pkg}/jev.cfg.in ${out}/jev.cfg @ONLY)
configure_file(${pkg}/jev.logrotate.in ${out}/jev.logrotate @ONLY)
set(JEV_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
configure_file(${pkg}/jev-exporter.service.in ${out}/jev-exporter.service @ONLY)

# The installed programs resolve every symbol at start and keep their relocations read-only.
foreach(program jev jevq jev-proccnt jev-proclist jev-cpuusage jev-exporter)
  if(TARGET ${program})
    target_link_options(${program} PRIVATE -Wl,-z,relro -Wl,-z,now)
  endif()
endforeach()

install(TARGETS jev DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS jevq DESTINATION ${CMAKE_INSTALL_BINDIR})
# jev-exporter, where its libraries were found: the program, its unit (not enabled by the
# package) and its modules file, which holds no secret.
if(TARGET jev-exporter)
  install(TARGETS jev-exporter DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${out}/jev-exporter.service DESTINATION ${JEV_UNITDIR})
  install(CODE "
    set(yml \"\$ENV{DESTDIR}${JEV_SYSCONFDIR}/jev/exporter.yml\")
    if(NOT EXISTS \"\${yml}\")
      file(INSTALL \"${pkg}/exporter.yml\" DESTINATION \"${JEV_SYSCONFDIR}/jev\"
           FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    else()
      message(STATUS \"Kept: \${yml}\")
    endif()
  ")
endif()
# Completion of jevq's commands, check tests and options, where bash-completion looks for it.
install(FILES ${pkg}/jevq.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME jevq)
install(FILES ${out}/jev.service DESTINATION ${JEV_UNITDIR})
install(FILES ${out}/jev.logrotate DESTINATION ${JEV_SYSCONFDIR}/logrotate.d RENAME jev)

# The native process helpers that the configuration names, and the example scripts that do the
# same in a shell, those that exist.
install(TARGETS jev-proccnt jev-proclist jev-cpuusage DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/jev)
foreach(script cpuusage.sh proclist.sh proccnt.sh)
  if(EXISTS ${pkg}/${script})
    install(PROGRAMS ${pkg}/${script} DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/jev)
  endif()
endforeach()

# The configuration holds the shared password: root only. An existing one is never replaced, so
# that a reinstallation from source keeps the administrator's file. The package ships it without
# a password; its postinst fills in a random one.
install(CODE "
  set(cfg \"\$ENV{DESTDIR}${JEV_SYSCONFDIR}/jev/jev.cfg\")
  if(NOT EXISTS \"\${cfg}\")
    file(INSTALL \"${out}/jev.cfg\" DESTINATION \"${JEV_SYSCONFDIR}/jev\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  else()
    message(STATUS \"Kept: \${cfg}\")
  endif()
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
    # A direct installation: the directories the configuration names. The package's postinst
    # creates them instead.
    file(MAKE_DIRECTORY \"${JEV_LOGDIR}\" \"${JEV_STATEDIR}/jev\")
  endif()
")

# Manual pages, compressed as Debian installs them, their title line carrying the project's
# version.
set(man_pages jev.8 jevq.1 jev.cfg.5)
if(TARGET jev-exporter)
  list(APPEND man_pages jev-exporter.1)
endif()
foreach(page ${man_pages})
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  add_custom_command(OUTPUT ${out}/${page}.gz
                     COMMAND sh -c "sed '1s/\"jev [0-9.]*\"/\"jev ${PROJECT_VERSION}\"/' ${CMAKE_SOURCE_DIR}/docs/man/${page} | gzip -9n > ${out}/${page}.gz"
                     DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/${page} VERBATIM)
  list(APPEND man_outputs ${out}/${page}.gz)
  install(FILES ${out}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_command(OUTPUT ${out}/changelog.gz
                   COMMAND sh -c "gzip -9n -c ${pkg}/changelog > ${out}/changelog.gz"
                   DEPENDS ${pkg}/changelog VERBATIM)
add_custom_target(jev_packaging_files ALL DEPENDS ${man_outputs} ${out}/changelog.gz)

# Every document the README points to, and the example configurations: jev.conf.example with
# every key, jev.cfg.example the installed configuration with this installation's paths.
install(FILES ${pkg}/copyright ${out}/changelog.gz README.md docs/operations.md docs/protocol.md
              docs/commands.md docs/configuration.md docs/architecture.md docs/security.md
              docs/monitoring-servers.md docs/prometheus.md ${pkg}/jev.conf.example
              ${pkg}/programs.example ${pkg}/scripts.example
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${out}/jev.cfg DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME jev.cfg.example)

set(CPACK_PACKAGE_NAME jev)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "The jev developers <jev@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "monitoring agent for Linux hosts, with its client jevq")
# The exporter's libraries come in through the shared library dependencies.
set(CPACK_PACKAGE_DESCRIPTION
    "jev answers the requests of a central monitoring server: file, folder,
text log, script, process and network tests and actions, one authenticated
and encrypted TCP request per connection. jevq sends one request from the
command line and prints the reply. jev-exporter serves the checks of many
agents as Prometheus metrics.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The conffiles list, with the exporter's modules file where the exporter is built.
file(READ ${pkg}/debian/conffiles conffiles)
if(TARGET jev-exporter)
  string(APPEND conffiles "${JEV_SYSCONFDIR}/jev/exporter.yml\n")
endif()
file(WRITE ${out}/conffiles "${conffiles}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg}/debian/postinst ${pkg}/debian/prerm
                                       ${pkg}/debian/postrm ${out}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${pkg}/cpack_options.cmake)
include(CPack)
