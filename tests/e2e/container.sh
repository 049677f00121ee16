# shellcheck shell=bash
# A Debian system booted with its own systemd in a container, for tests that
# need a real init system (units, sockets, maintainer scripts). Sourced; needs
# bash and root.
#
# The root filesystem is made once with debootstrap and cached under
# KVA_CONTAINER_CACHE; every boot mounts it read-only under an overlay whose
# upper layer is thrown away, so each boot starts from the same clean tree.
# systemd-nspawn comes from systemd-container in exactly the host's systemd
# version, unpacked into the cache (never installed: the host's systemd stays
# as it is). The container has its own mount, pid, uts, ipc, network
# (loopback only) and cgroup namespaces and its own /dev from nspawn; nothing
# of the host's /dev is bound into it.
#
#   container_can_boot                 why not (on stdout) when this machine cannot boot one
#   container_image PACKAGE...         the cached root filesystem with these packages (built when missing)
#   container_boot IMAGE WORKDIR       boots it; sets CONTAINER_LEADER (its init) and CONTAINER_SHARED
#   container_exec COMMAND...          runs COMMAND inside, as root, with a clean environment
#   container_net COMMAND...           runs a host COMMAND in the container's network
#   container_shutdown                 powers it off and waits; kills it when it does not end in time
#   container_cleanup                  whatever is left (for an EXIT trap); harmless when nothing runs
#
# Inside, CONTAINER_SHARED is bind-mounted at /shared.

KVA_CONTAINER_CACHE=${KVA_CONTAINER_CACHE:-/var/cache/kva-agent-container}
KVA_CONTAINER_SUITE=${KVA_CONTAINER_SUITE:-bookworm}
KVA_CONTAINER_MIRROR=${KVA_CONTAINER_MIRROR:-http://deb.debian.org/debian}
KVA_CONTAINER_BOOT_SECONDS=${KVA_CONTAINER_BOOT_SECONDS:-120}
# What every image holds besides the packages a test asks for.
KVA_CONTAINER_BASE_PACKAGES=(systemd-sysv dbus apt ca-certificates)
# Changing how an image is made changes this, so that cached images made the
# old way are not used.
KVA_CONTAINER_RECIPE=1
CONTAINER_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

CONTAINER_NSPAWN_PID=""
CONTAINER_LEADER=""
CONTAINER_WATCHDOG=""
CONTAINER_WORK=""
CONTAINER_SHARED=""
CONTAINER_CGROUPS=()

container_log() {
    printf '[container] %s\n' "$*" >&2
}

# The host's systemd version, which systemd-nspawn must match exactly: it
# links against the host's libsystemd-shared.
container_systemd_version() {
    dpkg-query -W -f='${Version}' libsystemd-shared 2>/dev/null
}

# Why this machine cannot boot a container, or nothing when it can.
container_can_boot() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "needs root"
    elif ! command -v debootstrap >/dev/null; then
        echo "debootstrap is missing (scripts/install-deps.sh installs it)"
    elif [ -z "$(container_systemd_version)" ]; then
        echo "the host has no libsystemd-shared to run systemd-nspawn with"
    elif ! unshare --mount --pid --fork --net --uts --ipc --cgroup true 2>/dev/null; then
        echo "this machine does not allow mount, pid, network, uts, ipc and cgroup namespaces"
    elif [ ! -w /sys/fs/cgroup ] && [ ! -d /sys/fs/cgroup/systemd ] && [ ! -f /sys/fs/cgroup/cgroup.procs ]; then
        echo "no cgroup hierarchy to give the container a cgroup of its own"
    fi
}

# Runs under flock on the cache, so that two tests never build the same thing
# at once and never see half of one.
container_locked() {
    mkdir -p "$KVA_CONTAINER_CACHE"
    (
        flock -w 1200 9 || { container_log "the container cache stays locked"; exit 1; }
        "$@"
    ) 9>"$KVA_CONTAINER_CACHE/lock"
}

# The directory holding systemd-nspawn of the host's systemd version.
container_nspawn_dir() {
    echo "$KVA_CONTAINER_CACHE/nspawn-$(container_systemd_version)"
}

container_fetch_nspawn() {
    local target scratch version
    target=$(container_nspawn_dir)
    [ -x "$target/usr/bin/systemd-nspawn" ] && return 0
    version=$(container_systemd_version)
    scratch=$(mktemp -d "$KVA_CONTAINER_CACHE/nspawn.XXXXXX")
    (cd "$scratch" && apt-get download -q "systemd-container=$version") >"$scratch/download.log" 2>&1 &&
        dpkg-deb -x "$scratch"/systemd-container_*.deb "$scratch/tree" || {
        container_log "systemd-container $version: $(cat "$scratch/download.log")"
        rm -rf "$scratch"
        return 1
    }
    rm -rf "$target"
    mv "$scratch/tree" "$target"
    rm -rf "$scratch"
    # Those of earlier versions of the host's systemd are of no use any more.
    find "$KVA_CONTAINER_CACHE" -maxdepth 1 -name 'nspawn-*' ! -path "$target" -exec rm -rf {} +
}

# container_build_image DIR PACKAGE...: a minimal Debian in DIR with the
# packages, the timers and getty that would only disturb a test masked, and
# the front ends without their stock sites (they would both take port 80).
container_build_image() {
    local target=$1 scratch packages
    shift
    [ -f "$target/.complete" ] && return 0
    packages=$(printf '%s\n' "$@" | sort -u | paste -sd, -)
    scratch=$(mktemp -d "$KVA_CONTAINER_CACHE/image.XXXXXX")
    container_log "building the container image (once per package list): $packages"
    if ! debootstrap --variant=minbase --include="$packages" "$KVA_CONTAINER_SUITE" "$scratch/root" \
        "$KVA_CONTAINER_MIRROR" >"$scratch/debootstrap.log" 2>&1; then
        container_log "debootstrap failed: $(tail -n 20 "$scratch/debootstrap.log")"
        rm -rf "$scratch"
        return 1
    fi
    local root=$scratch/root unit
    for unit in console-getty.service getty@.service apt-daily.timer apt-daily-upgrade.timer fstrim.timer \
        e2scrub_all.timer man-db.timer dpkg-db-backup.timer logrotate.timer systemd-timesyncd.service; do
        ln -sf /dev/null "$root/etc/systemd/system/$unit"
    done
    rm -f "$root/etc/nginx/sites-enabled/default" "$root/etc/apache2/sites-enabled/000-default.conf"
    echo kva-container >"$root/etc/hostname"
    # Without a network, apt must not try one.
    rm -f "$root"/etc/apt/sources.list "$root"/etc/apt/sources.list.d/*
    apt-get clean -o RootDir="$root" 2>/dev/null || rm -f "$root"/var/cache/apt/archives/*.deb
    touch "$root/.complete"
    rm -rf "$target"
    mv "$root" "$target"
    rm -rf "$scratch"
}

container_image_dir() {
    local key
    key=$( { echo "$KVA_CONTAINER_RECIPE $KVA_CONTAINER_SUITE"; printf '%s\n' "$@" | sort -u; } |
        sha256sum | cut -c1-16)
    echo "$KVA_CONTAINER_CACHE/root-$key"
}

# container_image PACKAGE...: prints the cached root filesystem with the base
# packages and these, made when missing. Images of other package lists stay
# until the cache is emptied by hand; only the newest few are kept.
container_image() {
    local dir
    dir=$(container_image_dir "${KVA_CONTAINER_BASE_PACKAGES[@]}" "$@")
    container_locked container_fetch_nspawn || return 1
    container_locked container_build_image "$dir" "${KVA_CONTAINER_BASE_PACKAGES[@]}" "$@" || return 1
    touch "$dir"
    container_locked container_prune_images
    echo "$dir"
}

# Keeps the three images used last.
container_prune_images() {
    local old
    # shellcheck disable=SC2012 # the names are ours: root-<hex>
    ls -1dt "$KVA_CONTAINER_CACHE"/root-* 2>/dev/null | tail -n +4 | while read -r old; do
        rm -rf "$old"
    done
}

# --- cgroups -------------------------------------------------------------------------

# The cgroup directories to make for the container, one per hierarchy that
# systemd uses: the unified one, and the named systemd one of a hybrid setup.
container_cgroup_roots() {
    if [ -f /sys/fs/cgroup/cgroup.procs ]; then
        echo /sys/fs/cgroup
        return
    fi
    [ -d /sys/fs/cgroup/systemd ] && echo /sys/fs/cgroup/systemd
    [ -f /sys/fs/cgroup/unified/cgroup.procs ] && echo /sys/fs/cgroup/unified
}

# Removes a cgroup and the ones nspawn and the container made below it,
# deepest first, once no process is left in them.
container_remove_cgroup() {
    [ -d "$1" ] || return 0
    find "$1" -depth -type d -exec rmdir {} \; 2>/dev/null
    [ ! -d "$1" ]
}

# --- boot, exec, shutdown -----------------------------------------------------------

# container_boot IMAGE WORKDIR: boots IMAGE with WORKDIR for the overlay's
# upper layer, the shared directory and the console log; returns once the
# container's systemd says running (or degraded: the test looks at the units
# it cares about).
container_boot() {
    local image=$1 nspawn root cgroup name
    CONTAINER_WORK=$2
    CONTAINER_SHARED=$CONTAINER_WORK/shared
    nspawn=$(container_nspawn_dir)/usr/bin/systemd-nspawn
    root=$CONTAINER_WORK/root
    mkdir -p "$CONTAINER_WORK"/{upper,overlay-work,root} "$CONTAINER_SHARED"
    chmod 0755 "$CONTAINER_WORK" "$CONTAINER_SHARED"
    name=kva-$$-$RANDOM
    CONTAINER_CGROUPS=()
    for cgroup in $(container_cgroup_roots); do
        mkdir "$cgroup/$name" || return 1
        CONTAINER_CGROUPS+=("$cgroup/$name")
    done
    # nspawn starts in a cgroup of its own (it keeps the unit it runs in and
    # registers nowhere; without one it would write to the host's root
    # cgroup), in a mount namespace of its own that holds the overlay and
    # goes with it. The container's systemd runs on the unified hierarchy
    # alone, as current hosts do, also on a hybrid host: a delegated subtree
    # exists only there.
    (
        for cgroup in "${CONTAINER_CGROUPS[@]}"; do
            echo "$BASHPID" >"$cgroup/cgroup.procs" || exit 1
        done
        exec unshare --mount --propagation private sh -c '
            mount -t overlay overlay -o "lowerdir=$1,upperdir=$2/upper,workdir=$2/overlay-work" "$2/root" &&
            exec env SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 "$3" --quiet --boot --register=no --keep-unit --private-network \
                --machine="$4" --directory="$2/root" --bind="$2/shared:/shared" \
                --console=read-only --setenv=SYSTEMD_LOG_COLOR=0' \
            sh "$image" "$CONTAINER_WORK" "$nspawn" "$name"
    ) </dev/null >"$CONTAINER_WORK/console.log" 2>&1 &
    CONTAINER_NSPAWN_PID=$!
    if ! container_wait_for_leader; then
        container_log "the container did not start: $(tail -n 20 "$CONTAINER_WORK/console.log")"
        return 1
    fi
    container_start_watchdog
    container_wait_for_boot
}

# Should the test end without cleaning up (killed at a timeout), a watchdog
# in a session of its own kills the container (its init: the whole pid
# namespace goes with it) and removes its cgroups and its overlay's layer.
container_start_watchdog() {
    setsid bash -c '
        while kill -0 "$1" 2>/dev/null; do sleep 1; done
        kill -KILL "$2" 2>/dev/null
        for attempt in $(seq 1 100); do
            [ -d "/proc/$2" ] || break
            sleep 0.1
        done
        for cgroup in "${@:4}"; do
            for attempt in $(seq 1 50); do
                find "$cgroup" -depth -type d -exec rmdir {} \; 2>/dev/null
                [ -d "$cgroup" ] || break
                sleep 0.1
            done
        done
        rm -rf "$3"' container-watchdog "$$" "$CONTAINER_LEADER" "$CONTAINER_WORK" "${CONTAINER_CGROUPS[@]}" \
        </dev/null >/dev/null 2>&1 &
    CONTAINER_WATCHDOG=$!
}

# The container's init: nspawn's child whose pid in its own namespace is 1.
container_find_leader() {
    local child
    for child in $(cat "/proc/$CONTAINER_NSPAWN_PID/task/$CONTAINER_NSPAWN_PID/children" 2>/dev/null); do
        if grep -qE '^NSpid:\s+[0-9]+\s+1$' "/proc/$child/status" 2>/dev/null; then
            echo "$child"
            return 0
        fi
    done
    return 1
}

container_wait_for_leader() {
    local deadline=$((SECONDS + KVA_CONTAINER_BOOT_SECONDS))
    until CONTAINER_LEADER=$(container_find_leader); do
        [ -d "/proc/$CONTAINER_NSPAWN_PID" ] && [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

container_wait_for_boot() {
    local state deadline=$((SECONDS + KVA_CONTAINER_BOOT_SECONDS))
    while :; do
        state=$(container_exec systemctl is-system-running 2>/dev/null)
        case $state in
            running | degraded) return 0 ;;
        esac
        if [ "$SECONDS" -ge "$deadline" ] || [ ! -d "/proc/$CONTAINER_LEADER" ]; then
            container_log "the container's systemd did not finish booting (${state:-no answer}):" \
                "$(tail -n 20 "$CONTAINER_WORK/console.log")"
            return 1
        fi
        sleep 0.2
    done
}

# container_exec COMMAND...: COMMAND inside the container, in all of its
# namespaces and its root, with nothing of the caller's environment.
container_exec() {
    nsenter --target "$CONTAINER_LEADER" --all env -i PATH="$CONTAINER_PATH" LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"
}

# container_net COMMAND...: a host COMMAND (host files, host tools) that
# reaches the container's loopback.
container_net() {
    nsenter --net="/proc/$CONTAINER_LEADER/ns/net" -- "$@"
}

# SIGRTMIN+4 asks systemd for a clean poweroff; a container that does not end
# in time is killed with everything in it.
container_shutdown() {
    [ -n "$CONTAINER_NSPAWN_PID" ] || return 0
    if [ -n "$CONTAINER_LEADER" ] && [ -d "/proc/$CONTAINER_LEADER" ]; then
        kill -s SIGRTMIN+4 "$CONTAINER_LEADER" 2>/dev/null
    fi
    container_wait_for_end 60 || container_kill
    container_forget
}

container_wait_for_end() {
    local deadline=$((SECONDS + $1))
    while [ -d "/proc/$CONTAINER_NSPAWN_PID" ]; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.1
    done
    wait "$CONTAINER_NSPAWN_PID" 2>/dev/null
    return 0
}

# Killing the container's init ends its whole pid namespace; nspawn then ends
# too.
container_kill() {
    [ -z "$CONTAINER_LEADER" ] || kill -KILL "$CONTAINER_LEADER" 2>/dev/null
    container_wait_for_end 20 && return 0
    kill -KILL "$CONTAINER_NSPAWN_PID" 2>/dev/null
    container_wait_for_end 20
}

container_forget() {
    local cgroup
    if [ -n "$CONTAINER_WATCHDOG" ]; then
        kill -TERM "$CONTAINER_WATCHDOG" 2>/dev/null
        wait "$CONTAINER_WATCHDOG" 2>/dev/null
        CONTAINER_WATCHDOG=""
    fi
    for cgroup in "${CONTAINER_CGROUPS[@]}"; do
        container_remove_cgroup "$cgroup" || container_log "cgroup $cgroup is left behind"
    done
    CONTAINER_CGROUPS=()
    CONTAINER_NSPAWN_PID=""
    CONTAINER_LEADER=""
}

container_cleanup() {
    if [ -n "$CONTAINER_NSPAWN_PID" ] && [ -d "/proc/$CONTAINER_NSPAWN_PID" ]; then
        container_kill
    fi
    container_forget
}
