#!/usr/bin/env bash
# Installs every system package the agent needs to build, test, run and be
# measured, and creates the service account. Safe to run again.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps.sh must run as root" >&2
  exit 1
fi

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libjson-c-dev libboost-program-options-dev libboost-filesystem-dev libboost-dev
  libssl-dev libsystemd-dev
  # Only the benchmark's reference responder links libfcgi.
  libfcgi-dev
  nginx apache2 apache2-utils curl openssl logrotate lintian dpkg-dev
  clang libclang-rt-14-dev
  fcgiwrap wrk gnuplot-nox valgrind time procps util-linux
  # The package test on a real systemd builds its container's root filesystem
  # with debootstrap; its systemd-nspawn is unpacked by the test itself in the
  # host's systemd version, never installed.
  debootstrap
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The stock site would take port 80 whenever nginx starts; the agent's own
# nginx configurations never rely on it.
if systemctl is-system-running >/dev/null 2>&1; then
  systemctl disable --now nginx >/dev/null 2>&1 || true
fi

if ! getent passwd kvaadm >/dev/null; then
  useradd --system --no-create-home --home-dir /opt/kva_agent --shell /usr/sbin/nologin kvaadm
fi
