# shellcheck shell=bash
# Sourced by the scripts that work a one-node Slurm of this machine (the Slurm gate and the
# benchmarks), with $root set to the checkout. scratch_cluster NAME CPUS makes a scratch folder,
# $scratch, holding a cluster of CPUS CPUs whose state is in $state, both gone when the script
# exits, and goes into the folder. fail WORDS says "NAME: FAILED: WORDS" and exits 1.

scratch_cluster() {
    cluster_user=$1
    scratch=$(mktemp -d)
    chmod 755 "$scratch"  # munge's own user must reach the cluster's state folder in it
    state="$scratch/slurm"
    trap end_scratch_cluster EXIT
    # shellcheck disable=SC2154 # root is the sourcing script's
    "$root/scripts/local-slurm.sh" up "$state" "$2" >&2 || fail "no Slurm cluster could be started here (above)"
    cd "$scratch" || fail "cannot enter $scratch"
}

end_scratch_cluster() {
    cd / || true
    "$root/scripts/local-slurm.sh" down "$state" >/dev/null || echo "$cluster_user: the cluster did not stop (above)" >&2
    rm -rf "$scratch"
}

fail() {
    echo "$cluster_user: FAILED: $*" >&2
    exit 1
}
