# Sourced with desktop_session.sh: figures for the benchmarks.
#   cpu_ns PID          CPU time of a process, all its threads, in nanoseconds
#   median VALUES...    the middle value of integers or decimals (the lower of the two middle ones of an even count)

# From the scheduler's own count, which is exact where /proc/PID/stat rounds to clock ticks.
cpu_ns() {
    local pid=$1 total=0 t
    for t in /proc/"$pid"/task/*/schedstat; do
        total=$((total + $(cut -d' ' -f1 "$t")))
    done
    echo "$total"
}

median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
