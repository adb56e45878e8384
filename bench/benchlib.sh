# Helpers shared by the side-by-side benchmarks (sourced).

# User+system CPU seconds and peak RSS (VmHWM, KiB) of a running process:
# prints "cpu_seconds peak_kb".
usage() {
    local tck fields hwm
    tck=$(getconf CLK_TCK)
    fields=$(awk '{print $14 + $15}' "/proc/$1/stat")
    hwm=$(awk '/VmHWM/ {print $2}' "/proc/$1/status")
    echo "$(echo "$fields / $tck" | bc -l) $hwm"
}

# Prints one recorder's figures and its ratios to a reference's:
# report NAME CPU RSS REF_CPU REF_RSS CPU_GOAL RSS_GOAL
report() {
    printf '%-16s %6.2f s CPU, %7d KiB peak RSS, ratios CPU %.2f (goal <= %s), RSS %.2f (goal <= %s)\n' \
        "$1" "$2" "$3" "$(echo "$2 / $4" | bc -l)" "$6" "$(echo "$3 / $5" | bc -l)" "$7"
}
