# shellcheck shell=bash
# Shared by the benchmarks (sourced): one timed run of a command, and the side-by-side report of "ours" against
# "reference" runs.

# measure SCRATCH_DIR COMMAND…: prints "wall cpu peak_rss_kib" for one run of the command (its standard output
# goes to SCRATCH_DIR/last-run.out).
measure() {
  local scratch=$1
  shift
  if [[ -x /usr/bin/time ]]; then
    /usr/bin/time -f '%e %U %S %M' -o "$scratch/time.txt" "$@" > "$scratch/last-run.out"
    awk '{print $1, $2 + $3, $4}' "$scratch/time.txt"
    rm -f "$scratch/time.txt"
  else
    python3 -c 'import resource, subprocess, sys, time
start = time.monotonic()
with open(sys.argv[1], "w") as out:
    subprocess.run(sys.argv[2:], check=True, stdout=out)
wall = time.monotonic() - start
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print(wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss)' "$scratch/last-run.out" "$@"
  fi
}

# report OURS_LABEL REFERENCE_LABEL PROGRAM RSS_TARGET_MIB [WALL_TARGET]: reads "ours|reference wall cpu rss_kib"
# lines from standard input; the best time of each side counts, and the highest peak RSS of ours. The wall-time
# ratio's target is WALL_TARGET (default 1.0).
report() {
  python3 -c '
import sys
ours_name, reference_name, program, rss_target = sys.argv[1:5]
wall_target = sys.argv[5] if len(sys.argv) > 5 else "1.0"
runs = {"ours": [], "reference": []}
for line in sys.stdin:
    who, wall, cpu, rss = line.split()
    runs[who].append((float(wall), float(cpu), float(rss)))
ours_wall = min(r[0] for r in runs["ours"])
ours_cpu = min(r[1] for r in runs["ours"])
ref_wall = min(r[0] for r in runs["reference"])
ref_cpu = min(r[1] for r in runs["reference"])
rss = max(r[2] for r in runs["ours"])
print(f"{ours_name:34} {ours_wall:7.2f} s wall  {ours_cpu:7.2f} s cpu")
print(f"{reference_name:34} {ref_wall:7.2f} s wall  {ref_cpu:7.2f} s cpu")
label = "ratio (ours / reference)"
print(f"{label:34} {ours_wall / max(ref_wall, 0.01):7.2f} wall    {ours_cpu / max(ref_cpu, 0.01):7.2f} cpu   target <= {wall_target} wall")
label = f"peak RSS of {program}"
print(f"{label:34} {rss / 1024:7.1f} MiB   target < {rss_target} MiB")
' "$@"
}
