# What `cmake --install` puts where (GNU layout): the programs, their man
# pages, the systemd units, example configuration files, velnor's licence
# (MIT, LICENSE) and the licence texts of the libraries it uses.
include(GNUInstallDirs)

set(VELNOR_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd units go: relative to the install prefix, or absolute")

foreach(program velnor-server velnor-client)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(FILES man/velnor-client.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES man/velnor-server.conf.5 man/velnor-client.conf.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES man/velnor-server.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

install(FILES examples/velnor-server.conf examples/velnor-client.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES docs/server.md docs/operations.md docs/client.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
file(GLOB VELNOR_INSTALL_LICENSES ${CMAKE_SOURCE_DIR}/licenses/*.txt)
install(FILES ${VELNOR_INSTALL_LICENSES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/licenses)

install(CODE "
  set(VELNOR_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
  set(VELNOR_BINARY_DIR \"${CMAKE_BINARY_DIR}\")
  set(VELNOR_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(VELNOR_UNIT_DIR \"${VELNOR_SYSTEMD_UNIT_DIR}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/install_units.cmake\")
")
