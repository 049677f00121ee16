# Installation layout and the Debian package (cpack -G DEB).
#
# Everything is installed to absolute paths: the agent's own tree under
# /opt/kva_agent, the panel's utility directory, the nginx site, the systemd
# unit and the documentation.

set(KVA_AGENT_ROOT "/opt/kva_agent" CACHE PATH "Agent root (base directory is <root>/www)")
set(KVA_AGENT_BINARY "${KVA_AGENT_ROOT}/bin/agent.cgi")
set(KVA_UTILITY_DIR "/opt/kva/admin/bin")
set(KVA_SOCKET "/run/kva-agent/agent.sock" CACHE STRING "FastCGI socket of the installed agent")
set(KVA_LISTEN "8443" CACHE STRING "nginx listen address of the installed site")
set(KVA_SERVER_CERT "/etc/kva-agent/server.crt" CACHE FILEPATH "TLS certificate of the installed site")
set(KVA_SERVER_KEY "/etc/kva-agent/server.key" CACHE FILEPATH "TLS key of the installed site")
set(KVA_LOG_DIR "/var/log/nginx")

set(_kva_deploy "${CMAKE_CURRENT_LIST_DIR}")
set(_kva_generated "${CMAKE_BINARY_DIR}/deploy")

configure_file("${_kva_deploy}/nginx/kva-agent.conf.in" "${_kva_generated}/nginx/kva-agent" @ONLY)
configure_file("${_kva_deploy}/systemd/kva-agent.service.in" "${_kva_generated}/systemd/kva-agent.service" @ONLY)
foreach(_script postinst prerm postrm)
  configure_file("${_kva_deploy}/debian/${_script}.in" "${_kva_generated}/debian/${_script}" @ONLY)
endforeach()
file(WRITE "${_kva_generated}/debian/conffiles"
  "/etc/nginx/sites-available/kva-agent\n"
  "${KVA_AGENT_ROOT}/internal/agent_put_wrapper.sh\n")

set(_kva_private_dir DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

install(TARGETS agent.cgi RUNTIME DESTINATION "${KVA_AGENT_ROOT}/bin")
# Owners and the final modes are set by postinst, once kvaadm exists.
install(DIRECTORY DESTINATION "${KVA_AGENT_ROOT}/www" ${_kva_private_dir})
install(DIRECTORY DESTINATION "${KVA_AGENT_ROOT}/tmp" ${_kva_private_dir})
install(DIRECTORY DESTINATION "${KVA_AGENT_ROOT}/logs" ${_kva_private_dir})
install(DIRECTORY DESTINATION "${KVA_AGENT_ROOT}/internal" ${_kva_private_dir})
install(PROGRAMS "${_kva_deploy}/agent_put_wrapper.sh"
  DESTINATION "${KVA_AGENT_ROOT}/internal"
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
install(DIRECTORY DESTINATION "${KVA_UTILITY_DIR}")
install(DIRECTORY DESTINATION "/etc/kva-agent" ${_kva_private_dir})
install(FILES "${_kva_generated}/nginx/kva-agent" DESTINATION "/etc/nginx/sites-available")
install(FILES "${_kva_generated}/systemd/kva-agent.service" DESTINATION "/lib/systemd/system")
install(FILES "${_kva_deploy}/OPERATORS.md" DESTINATION "/usr/share/doc/kva-agent")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "kva-agent")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "FastCGI agent that runs the control panel's utilities behind nginx")
set(CPACK_PACKAGE_CONTACT "KVA agent maintainers <support@zrb.example>")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libjson-c5, libboost-program-options1.74.0, libboost-filesystem1.74.0, libssl3, libfcgi0ldbl, passwd, tar")
# Versioned dependencies on the C and C++ runtime come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "nginx")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${_kva_generated}/debian/postinst"
  "${_kva_generated}/debian/prerm"
  "${_kva_generated}/debian/postrm"
  "${_kva_generated}/debian/conffiles")
# Gives the maintainer scripts mode 0755 and conffiles 0644 whatever the
# checkout's file modes are.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
