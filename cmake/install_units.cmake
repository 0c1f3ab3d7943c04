# Runs at install time (install(CODE)): writes the systemd units with the
# paths of the prefix actually installed to, so that `cmake --install
# --prefix DIR` gives units that run DIR/bin/velnor-server. A /usr prefix
# keeps its configuration in /etc, any other prefix in PREFIX/etc.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(VELNOR_CONF_ROOT "/etc")
else()
  set(VELNOR_CONF_ROOT "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(CONFDIR "${VELNOR_CONF_ROOT}/velnor")
if(IS_ABSOLUTE "${VELNOR_BINDIR}")
  set(BINDIR "${VELNOR_BINDIR}")
else()
  set(BINDIR "${CMAKE_INSTALL_PREFIX}/${VELNOR_BINDIR}")
endif()
if(IS_ABSOLUTE "${VELNOR_UNIT_DIR}")
  set(unit_dir "${VELNOR_UNIT_DIR}")
else()
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/${VELNOR_UNIT_DIR}")
endif()

# Parallel installs (the tests do that) to different prefixes each stage
# their units in a directory of their own.
string(MD5 stage "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(stage "${VELNOR_BINARY_DIR}/systemd/${stage}")
file(READ "${VELNOR_SOURCE_DIR}/systemd/hardening.conf" HARDENING)
file(GLOB templates "${VELNOR_SOURCE_DIR}/systemd/*.in")
set(units)
foreach(template ${templates})
  get_filename_component(name "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  configure_file("${template}" "${stage}/${name}" @ONLY)
  list(APPEND units "${stage}/${name}")
endforeach()
file(INSTALL ${units} DESTINATION "${unit_dir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
