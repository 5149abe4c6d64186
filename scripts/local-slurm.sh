#!/usr/bin/env bash
# A one-node Slurm cluster on this machine, for the sweep's tests and benchmarks: munged,
# slurmctld and slurmd in a network namespace of their own that has only loopback, so nothing
# listens beyond this machine, with everything they keep (key, configuration, spool, logs, PIDs)
# in one state folder. Needs root: the namespace, and the daemons' change of user.
#
#   scripts/local-slurm.sh up STATE [CPUS]   start it (installing slurm-wlm and munge if missing);
#                                            a node of CPUS (default 8) idle when it returns
#   scripts/local-slurm.sh run STATE CMD...  run sbatch, squeue, scancel ... against it
#   scripts/local-slurm.sh down STATE        stop each daemon by its PID, and whatever runs on
#
# up says "local-slurm: FAILED: why" and the tail of each daemon's log, stops what it started
# and exits 1 when the cluster cannot start; every wait is bounded (LOCAL_SLURM_TIMEOUT seconds,
# default 60).
set -Eeuo pipefail
here=$(cd "$(dirname "$0")" && pwd)

usage() {
    echo "usage: $0 up STATE [CPUS] | run STATE COMMAND... | down STATE" >&2
    exit 2
}

# Whether PID is still the process of that name in the cluster's namespace: a PID reused by
# another process is never signalled. A zombie has stopped.
ours() {
    local pid=$1 name=$2
    [ -n "$pid" ] && [ -d "/proc/$pid" ] || return 1
    [ "$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -c1)" != Z ] || return 1
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ] || return 1
    [ -z "${namespace_id:-}" ] || [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$namespace_id" ]
}

stop_one() {
    local name=$1 command=$2 file="$state/pids/$1" pid
    [ -f "$file" ] || return 0
    pid=$(cat "$file")
    if ours "$pid" "$command"; then
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 100); do ours "$pid" "$command" || break; sleep 0.1; done
        if ours "$pid" "$command"; then
            echo "local-slurm: $name (PID $pid) still runs 10 s after TERM: KILL" >&2
            kill -KILL "$pid" 2>/dev/null || true
            for _ in $(seq 50); do ours "$pid" "$command" || break; sleep 0.1; done
        fi
        if ours "$pid" "$command"; then
            echo "local-slurm: FAILED: $name (PID $pid) does not stop" >&2
            return 1
        fi
    fi
    rm -f "$file"
}

down() {
    state=$(cd "$1" 2>/dev/null && pwd) || return 0
    [ -d "$state/pids" ] || return 0
    namespace_id=$(cat "$state/netns.id" 2>/dev/null || true)
    local status=0 holder pid killed=0
    stop_one slurmd slurmd || status=1
    stop_one slurmctld slurmctld || status=1
    stop_one munged munged || status=1
    # A task still running outlives slurmd (its slurmstepd and its commands): whatever is left
    # in the namespace goes, then the process that holds it open, and with it the namespace.
    if [ -n "$namespace_id" ]; then
        holder=$(cat "$state/pids/netns" 2>/dev/null || true)
        for process in /proc/[0-9]*; do
            pid=${process#/proc/}
            [ "$pid" != "$holder" ] || continue
            if [ "$(readlink "$process/ns/net" 2>/dev/null)" = "$namespace_id" ]; then
                kill -KILL "$pid" 2>/dev/null && killed=$((killed + 1))
            fi
        done
        [ "$killed" = 0 ] || sleep 0.2
    fi
    stop_one netns sleep || status=1
    [ "$status" = 0 ] && rm -f "$state/netns.id"
    return "$status"
}

failed() {
    trap - ERR INT TERM
    trap '' PIPE
    down "$state" >/dev/null 2>&1 || true
    echo "local-slurm: FAILED: $*" >&2
    for log in munged.log slurmctld.log slurmd.log slurmctld.stdout slurmd.stdout; do
        if [ -s "$state/logs/$log" ]; then
            echo "---- the last lines of $state/logs/$log" >&2
            tail -n 15 "$state/logs/$log" >&2
        fi
    done
    exit 1
}

# The daemon in the foreground, in the namespace, apart from this shell's session; setsid,
# nsenter and setpriv each run the next without a fork, so $! is the daemon's own PID.
start() {
    local name=$1 log=$2 pid
    shift 2
    setsid nsenter --net="$network" --uts="$hostname_space" "$@" </dev/null >>"$log" 2>&1 &
    pid=$!
    echo "$pid" >"$state/pids/$name"
    for _ in $(seq 50); do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" != "$name" ] || return 0
        sleep 0.1
    done
    failed "$name did not start"
}

inside() {
    timeout 10 nsenter --net="$network" --uts="$hostname_space" "$@"
}

up() {
    [ "$(id -u)" = 0 ] || { echo "local-slurm: FAILED: the cluster needs root (a network namespace, and munge's own user)" >&2; exit 1; }
    mkdir -p "$1"
    state=$(cd "$1" && pwd)
    local cpus=${2:-8} timeout=${LOCAL_SLURM_TIMEOUT:-60} node=node1 holder started job ended
    [[ "$cpus" =~ ^[1-9][0-9]*$ ]] || usage
    if [ -d "$state/pids" ]; then
        for file in "$state"/pids/*; do
            [ -e "$file" ] || continue
            if grep -qxE "munged|slurmctld|slurmd" "/proc/$(cat "$file")/comm" 2>/dev/null; then
                echo "local-slurm: FAILED: $state has a cluster running ($(basename "$file"), PID $(cat "$file")): take it down first" >&2
                exit 1
            fi
        done
        down "$state" >/dev/null 2>&1 || true  # what a killed run left
    fi
    trap 'failed "at line $LINENO: $BASH_COMMAND"' ERR
    trap 'failed "interrupted"' INT TERM
    # shellcheck source=dependencies.sh
    . "$here/dependencies.sh"
    require_packages slurm-wlm munge util-linux iproute2 >&2
    id munge >/dev/null 2>&1 || failed "munge's user is missing after its package was installed"

    rm -rf "$state"/pids "$state"/munge "$state"/munge-run "$state"/spool "$state"/logs "$state"/slurm.conf
    mkdir -p "$state"/pids "$state"/logs "$state"/spool/ctld "$state"/spool/d
    chmod 755 "$state" "$state"/logs
    # munged wants its key's folder its own, and every folder above its socket searchable.
    install -d -o munge -g munge -m 700 "$state/munge"
    install -d -o munge -g munge -m 755 "$state/munge-run"
    setpriv --reuid=munge --regid=munge --clear-groups test -x "$state/munge" ||
        failed "munge's user cannot reach $state: every folder above it must be searchable by all (chmod o+x)"
    dd if=/dev/urandom of="$state/munge/munge.key" bs=1024 count=1 status=none
    chown munge:munge "$state/munge/munge.key"
    chmod 400 "$state/munge/munge.key"
    # The scheduler's default waits 3 s between waves of tasks; the node may claim more CPUs
    # than the machine has (config_overrides), so that the tests' node is the same everywhere.
    cat >"$state/slurm.conf" <<EOF
ClusterName=local
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=6817
SlurmdPort=6818
AuthType=auth/munge
AuthInfo=socket=$state/munge-run/munge.socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$state/spool/ctld
SlurmdSpoolDir=$state/spool/d
SlurmctldPidFile=$state/spool/slurmctld.pid
SlurmdPidFile=$state/spool/slurmd.pid
SlurmctldLogFile=$state/logs/slurmctld.log
SlurmdLogFile=$state/logs/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc=$state/logs/jobcomp.txt
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SlurmdParameters=config_overrides
ReturnToService=2
MpiDefault=none
MailProg=/bin/true
MaxArraySize=100001
KillWait=5
MinJobAge=300
SchedulerType=sched/backfill
SchedulerParameters=batch_sched_delay=0
NodeName=$node NodeAddr=127.0.0.1 NodeHostname=$node CPUs=$cpus State=UNKNOWN
PartitionName=main Nodes=$node Default=YES MaxTime=INFINITE State=UP OverSubscribe=NO
EOF

    # The namespace is held open by a process of its own, and goes when it and the daemons do.
    setsid unshare --net --uts -- sleep infinity </dev/null >"$state/logs/netns.log" 2>&1 &
    holder=$!
    for _ in $(seq 50); do
        kill -0 "$holder" 2>/dev/null || failed "no network namespace (unshare needs root's CAP_SYS_ADMIN): $(cat "$state/logs/netns.log")"
        if [ "$(readlink "/proc/$holder/ns/net" 2>/dev/null)" != "$(readlink /proc/self/ns/net)" ] &&
            [ "$(cat "/proc/$holder/comm" 2>/dev/null)" = sleep ]; then
            break
        fi
        sleep 0.1
    done
    echo "$holder" >"$state/pids/netns"
    readlink "/proc/$holder/ns/net" >"$state/netns.id"
    namespace_id=$(cat "$state/netns.id")
    network=/proc/$holder/ns/net
    hostname_space=/proc/$holder/ns/uts
    # Its own host name, which slurmctld must find itself by; and a second loopback address,
    # without which glibc's address lookup finds no address for it.
    nsenter --uts="$hostname_space" hostname "$node"
    nsenter --net="$network" ip link set lo up
    nsenter --net="$network" ip addr add 127.0.0.2/8 dev lo

    start munged "$state/logs/munged.log" setpriv --reuid=munge --regid=munge --init-groups \
        munged -F --origin=127.0.0.1 --socket="$state/munge-run/munge.socket" --key-file="$state/munge/munge.key" \
        --pid-file="$state/munge-run/munged.pid" --seed-file="$state/munge/munged.seed"
    for _ in $(seq 50); do
        [ ! -S "$state/munge-run/munge.socket" ] || break
        sleep 0.1
    done
    munge -n -S "$state/munge-run/munge.socket" | unmunge -S "$state/munge-run/munge.socket" >/dev/null 2>&1 ||
        failed "munge cannot make and check a credential"
    export SLURM_CONF="$state/slurm.conf"
    start slurmctld "$state/logs/slurmctld.stdout" slurmctld -D -f "$SLURM_CONF"
    start slurmd "$state/logs/slurmd.stdout" slurmd -D -f "$SLURM_CONF" -N "$node"

    started=$SECONDS
    until [ "$(inside sinfo -h -N -n "$node" -o '%t' 2>/dev/null || true)" = idle ]; do
        for daemon in munged slurmctld slurmd; do
            kill -0 "$(cat "$state/pids/$daemon")" 2>/dev/null || failed "$daemon ended while the cluster started"
        done
        [ $((SECONDS - started)) -lt "$timeout" ] || failed "the node is not idle after $timeout s"
        sleep 0.2
    done
    # slurmctld schedules nothing in its first seconds: one job run to its end shows that it
    # schedules, that slurmd starts a task and that the task writes its output.
    job=$(inside sbatch --parsable -J local-slurm-check -o "$state/logs/check.out" --wrap 'echo ok') ||
        failed "sbatch refused the first job"
    until [ "$(cat "$state/logs/check.out" 2>/dev/null)" = ok ]; do
        ended=$(inside scontrol show job "$job" 2>/dev/null | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p' || true)
        case "$ended" in FAILED | CANCELLED | TIMEOUT | NODE_FAIL | OUT_OF_MEMORY | BOOT_FAIL | DEADLINE)
            failed "the first job ended $ended: $(cat "$state/logs/check.out" 2>/dev/null)" ;;
        esac
        [ $((SECONDS - started)) -lt "$timeout" ] || failed "the first job has not run after $timeout s (${ended:-no state})"
        sleep 0.2
    done
    trap - ERR INT TERM
    echo "local-slurm: a node of $cpus CPUs is up in $state, in $((SECONDS - started)) s"
}

run() {
    state=$(cd "$1" && pwd)
    shift
    local holder
    holder=$(cat "$state/pids/netns" 2>/dev/null) || { echo "local-slurm: no cluster is up in $state" >&2; exit 1; }
    [ "$(readlink "/proc/$holder/ns/net" 2>/dev/null)" = "$(cat "$state/netns.id")" ] ||
        { echo "local-slurm: the cluster in $state is gone" >&2; exit 1; }
    export SLURM_CONF="$state/slurm.conf"
    exec nsenter --net="/proc/$holder/ns/net" --uts="/proc/$holder/ns/uts" -- "$@"
}

[ $# -ge 2 ] || usage
case "$1" in
    up) [ $# -le 3 ] || usage; up "$2" "${3:-8}" ;;
    run) [ $# -ge 3 ] || usage; run "$2" "${@:3}" ;;
    down) [ $# = 2 ] || usage; down "$2" || { echo "local-slurm: FAILED to stop everything (above)" >&2; exit 1; } ;;
    *) usage ;;
esac
