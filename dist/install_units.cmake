# Runs at install time, when the prefix is known (cmake --install --prefix,
# or cpack's staging): writes both service units with the real path of the
# castkeep binary, and the sample configuration unless one is there.
set(bindir "${CMAKE_INSTALL_PREFIX}/bin")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unitdir "/lib/systemd/system")
else()
  set(unitdir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()

function(castkeep_unit name what config state)
  set(UNIT_WHAT "${what}")
  set(UNIT_CONFIG "${config}")
  set(UNIT_STATE "${state}")
  set(BINDIR "${bindir}")
  set(out "$ENV{DESTDIR}${unitdir}/${name}")
  message(STATUS "Installing: ${out}")
  configure_file("${CASTKEEP_DIST_DIR}/castkeep.service.in" "${out}" @ONLY)
endfunction()

castkeep_unit(castkeep.service "" castkeep.cfg castkeep)
castkeep_unit(castkeep@.service " (%i)" %i.cfg castkeep/%i)

# The configuration holds camera passwords: readable by its owner and the
# service's group only. An existing one is never replaced.
set(cfg "$ENV{DESTDIR}/etc/castkeep/castkeep.cfg")
if(EXISTS "${cfg}")
  message(STATUS "Keeping: ${cfg}")
else()
  file(INSTALL "${CASTKEEP_DIST_DIR}/castkeep.cfg" DESTINATION /etc/castkeep
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
endif()
