# Installation layout and the Debian package (cpack -G DEB).
#
# Everything is installed to absolute paths: the agent's own tree under
# /opt/kva_agent, the panel's utility directory, the nginx and Apache sites,
# the systemd unit, the log rotation and the documentation.

set(KVA_AGENT_ROOT "/opt/kva_agent" CACHE PATH "Agent root (base directory is <root>/www)")
set(KVA_AGENT_BINARY "${KVA_AGENT_ROOT}/bin/agent.cgi")
set(KVA_UTILITY_DIR "/opt/kva/admin/bin")
set(KVA_SOCKET "/run/kva-agent/agent.sock" CACHE STRING "FastCGI socket of the installed agent")
set(KVA_LISTEN "8443" CACHE STRING "nginx listen address of the installed site")
set(KVA_SERVER_CERT "/etc/kva-agent/server.crt" CACHE FILEPATH "TLS certificate of the installed site")
set(KVA_SERVER_KEY "/etc/kva-agent/server.key" CACHE FILEPATH "TLS key of the installed site")
# What the package's postinst writes the front-end key into for the sites to
# include: root's alone.
set(KVA_NGINX_FRONT_END_KEY "/etc/kva-agent/front-end-key.nginx")
set(KVA_APACHE_FRONT_END_KEY "/etc/kva-agent/front-end-key.apache")
set(KVA_LOG_DIR "/var/log/nginx")
set(KVA_APACHE_LISTEN "8444" CACHE STRING "Apache Listen address of the installed site")
string(REGEX REPLACE "^.*:" "" KVA_APACHE_PORT "${KVA_APACHE_LISTEN}")
set(KVA_APACHE_LOG_DIR "/var/log/apache2")
set(KVA_SHARE_DIR "/usr/share/kva-agent")
# What a removal remembers for the next installation (the sites it disabled).
set(KVA_STATE_DIR "/var/lib/kva-agent")
# The agent writes its metrics into a directory of its own; node_exporter's
# textfile directory (Debian's) gets only a root-owned link to the file, so
# that the service account never writes where other collectors' files are.
set(KVA_METRICS_DIR "${KVA_AGENT_ROOT}/metrics")
set(KVA_METRICS_FILE "${KVA_METRICS_DIR}/kva-agent.prom")
set(KVA_TEXTFILE_DIR "/var/lib/prometheus/node-exporter")
set(KVA_TEXTFILE_LINK "${KVA_TEXTFILE_DIR}/kva-agent.prom")
# postinst reloads a running agent of this version or later (it hands its
# socket over) and restarts an older one.
set(KVA_FIRST_RELOADABLE_VERSION "1.1.0")

# What both front ends are filled with, in seconds; deploy/local-stack.sh
# reads these lines too, so the tests' sites get the same values.
set(KVA_FRONT_TIMEOUT "3600" CACHE STRING "Longest wait for the agent to take the request and to answer")
set(KVA_FRONT_CONNECT_TIMEOUT "60" CACHE STRING "Longest wait for a connection to the agent's socket")
set(KVA_FRONT_CLIENT_TIMEOUT "600" CACHE STRING "Longest pause of a client while it sends or receives")
# The limits of /etc/default/kva-agent: a utility's run ends well inside the
# front ends' wait for the answer; a command's output (held in memory by each
# serving process) stops at 64 MiB.
set(KVA_COMMAND_TIMEOUT "3300" CACHE STRING "Seconds a utility of the installed agent may run")
set(KVA_MAX_OUTPUT "67108864" CACHE STRING "Bytes of output and error a command of the installed agent may produce")
if(NOT KVA_COMMAND_TIMEOUT LESS KVA_FRONT_TIMEOUT)
  message(FATAL_ERROR "KVA_COMMAND_TIMEOUT (${KVA_COMMAND_TIMEOUT} s) must stay below KVA_FRONT_TIMEOUT "
    "(${KVA_FRONT_TIMEOUT} s): a utility's answer must reach the front end while it still waits")
endif()

set(_kva_deploy "${CMAKE_CURRENT_LIST_DIR}")
set(_kva_generated "${CMAKE_BINARY_DIR}/deploy")

configure_file("${_kva_deploy}/nginx/kva-agent.conf.in" "${_kva_generated}/nginx/kva-agent" @ONLY)
configure_file("${_kva_deploy}/apache/kva-agent.conf.in" "${_kva_generated}/apache/kva-agent.conf" @ONLY)
configure_file("${_kva_deploy}/logrotate/kva-agent.in" "${_kva_generated}/logrotate/kva-agent" @ONLY)
configure_file("${_kva_deploy}/systemd/kva-agent.service.in" "${_kva_generated}/systemd/kva-agent.service" @ONLY)
configure_file("${_kva_deploy}/systemd/kva-agent.socket.in" "${_kva_generated}/systemd/kva-agent.socket" @ONLY)
configure_file("${_kva_deploy}/rotate-front-end-key.sh.in" "${_kva_generated}/kva-agent-rotate-front-end-key" @ONLY)
configure_file("${_kva_deploy}/man/kva-agent-rotate-front-end-key.8.in"
  "${_kva_generated}/man/kva-agent-rotate-front-end-key.8" @ONLY)
configure_file("${_kva_deploy}/default/kva-agent.in" "${_kva_generated}/default/kva-agent" @ONLY)
foreach(_script postinst prerm postrm)
  configure_file("${_kva_deploy}/debian/${_script}.in" "${_kva_generated}/debian/${_script}" @ONLY)
endforeach()
file(WRITE "${_kva_generated}/debian/conffiles"
  "/etc/nginx/sites-available/kva-agent\n"
  "/etc/apache2/sites-available/kva-agent.conf\n"
  "/etc/logrotate.d/kva-agent\n"
  "/etc/default/kva-agent\n"
  "${KVA_AGENT_ROOT}/internal/agent_put_wrapper.sh\n")
# The changelog and copyright every package carries; the changelog of a
# package without a Debian revision (a native one) is changelog.gz, packed
# with gzip -n: no name or time stamp, so the same input packs the same bytes.
configure_file("${_kva_deploy}/debian/changelog.in" "${_kva_generated}/debian/changelog" @ONLY)
execute_process(
  COMMAND gzip -9 -n -c "${_kva_generated}/debian/changelog"
  OUTPUT_FILE "${_kva_generated}/debian/changelog.gz"
  RESULT_VARIABLE _kva_gzip_result)
if(NOT _kva_gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip of the Debian changelog failed")
endif()
execute_process(
  COMMAND gzip -9 -n -c "${_kva_generated}/man/kva-agent-rotate-front-end-key.8"
  OUTPUT_FILE "${_kva_generated}/man/kva-agent-rotate-front-end-key.8.gz"
  RESULT_VARIABLE _kva_gzip_result)
if(NOT _kva_gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip of the rotation command's manual page failed")
endif()

set(_kva_private_dir DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

install(TARGETS agent.cgi RUNTIME DESTINATION "${KVA_AGENT_ROOT}/bin")
# Owners and the final modes are set by postinst, once kvaadm exists.
# www, tmp and logs are made by postinst and not shipped: dpkg would remove
# them with the package once empty, and a removal keeps the agent's data.
install(DIRECTORY DESTINATION "${KVA_AGENT_ROOT}/internal" ${_kva_private_dir})
install(PROGRAMS "${_kva_deploy}/agent_put_wrapper.sh"
  DESTINATION "${KVA_AGENT_ROOT}/internal"
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
install(DIRECTORY DESTINATION "${KVA_UTILITY_DIR}")
install(DIRECTORY DESTINATION "/etc/kva-agent" ${_kva_private_dir})
install(FILES "${_kva_generated}/nginx/kva-agent" DESTINATION "/etc/nginx/sites-available")
install(FILES "${_kva_generated}/apache/kva-agent.conf" DESTINATION "/etc/apache2/sites-available")
install(FILES "${_kva_deploy}/apache/errors/method-not-allowed.txt" DESTINATION "${KVA_SHARE_DIR}/errors")
install(FILES "${_kva_generated}/logrotate/kva-agent" DESTINATION "/etc/logrotate.d")
install(PROGRAMS "${_kva_generated}/kva-agent-rotate-front-end-key" DESTINATION "/usr/sbin")
install(FILES "${_kva_generated}/man/kva-agent-rotate-front-end-key.8.gz" DESTINATION "/usr/share/man/man8")
install(FILES "${_kva_generated}/default/kva-agent" DESTINATION "/etc/default")
install(FILES "${_kva_generated}/systemd/kva-agent.service" "${_kva_generated}/systemd/kva-agent.socket"
  DESTINATION "/lib/systemd/system")
install(FILES "${_kva_deploy}/OPERATORS.md" "${_kva_deploy}/debian/copyright"
  "${_kva_generated}/debian/changelog.gz"
  DESTINATION "/usr/share/doc/kva-agent")
install(FILES "${_kva_deploy}/debian/lintian-overrides"
  DESTINATION "/usr/share/lintian/overrides" RENAME "kva-agent")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "kva-agent")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "FastCGI agent that runs the control panel's utilities")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The agent serves the hosting control panel behind nginx or Apache httpd,
which terminate TLS and demand a client certificate. It checks the client's
certificate issuer and access key, runs the panel's utilities from
/opt/kva/admin/bin as the account kvaadm, stores uploads and logs every step.")
set(CPACK_PACKAGE_CONTACT "KVA agent maintainers <support@zrb.example>")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libjson-c5, libboost-program-options1.74.0, libboost-filesystem1.74.0, libssl3, libsystemd0, passwd")
# Versioned dependencies on the C and C++ runtime come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "nginx | apache2")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${_kva_generated}/debian/postinst"
  "${_kva_generated}/debian/prerm"
  "${_kva_generated}/debian/postrm"
  "${_kva_generated}/debian/conffiles")
# Gives the maintainer scripts mode 0755 and conffiles 0644 whatever the
# checkout's file modes are.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
