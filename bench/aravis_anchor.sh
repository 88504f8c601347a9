#!/bin/sh
# The stream receive anchor: an open GigE Vision host (Debian's aravis-tools:
# its fake camera and its test receiver, run as black boxes) receiving a
# stream of 1472-byte datagrams on loopback, with its packet ring and with
# plain sockets, beside the library's two receive paths
# (bench/stream_scale_bench's anchor phase) at the same byte rate, all in one
# network namespace made for the run.  Printed: CPU of each receiving
# process per datagram, its rate and loss, for each of a few rounds, then
# the median of each receiver over the rounds and the two ratios of medians:
#   library ring / aravis ring          (goal <= 1.0)
#   library sockets / aravis sockets    (goal <= 0.5)
#   bench/aravis_anchor.sh [window seconds, default 6] [rounds, default 5] [target fps, default 105]
# Both figures swing run to run (the cores the scheduler picks, the other
# load), so one round says little: each round measures aravis' ring, the
# library's ring, aravis' sockets and the library's sockets, one after the
# other, so every pair shares its moment, and the medians set the goals.
# Pinned, the same way for both hosts: at the start of each round the four
# least busy CPUs of the last second are picked, and for that round's four
# measures each receiving process (aravis' test receiver, the library's
# benchmark with every thread it starts) runs on the first two and each
# sender (aravis' fake camera, the library's emulator child) on the other
# two.  Left to the scheduler, a receiver sometimes shares a core with its
# sender or hops between cores mid-window, and its figure moves by half
# for that alone; pinned, both hosts meet the same placement, and the
# least busy cores keep other users' load off them (the machine may be
# shared).  With fewer than four CPUs nothing is pinned.
# A receiver's CPU per datagram falls as its rate rises (its wake-ups are
# shared by more datagrams), so both hosts are measured at one rate.  The
# fake camera paces itself roughly (on loopback its one sending thread also
# carries the kernel's receive path, about 10 us a datagram): it is first
# asked for the target (105 fps, 123 MiB/s of 1280 x 960 Mono8 frames, the
# bytes of the library's 640 x 480 depth + amplitude set), and the rate
# asked is corrected by the rate reached, a few short receives at most,
# and again after each of aravis' measures.  The library (whose emulator
# paces exactly) then receives, in the same round, the rate aravis reached
# in its measure just before: the same bytes a second, whatever it was.
#   ZQ_BENCH_BUILD   the build folder (default build/default)
# Needs root (the namespace, the packet rings); installs aravis-tools and
# time with apt-get when missing.
set -eu
cd "$(dirname "$0")/.."

window=${1:-6}
rounds=${2:-5}
target=${3:-105}
build=${ZQ_BENCH_BUILD:-build/default}

missing=""
command -v arv-fake-gv-camera-0.8 >/dev/null 2>&1 || missing="$missing aravis-tools"
[ -x /usr/bin/time ] || missing="$missing time"
if [ -n "$missing" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing >/dev/null
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "${ZQ_JOBS:-4}" --target stream_scale_bench >/dev/null

if [ "${ZQ_ANCHOR_IN_NAMESPACE:-}" != 1 ]; then
    ZQ_ANCHOR_IN_NAMESPACE=1 exec unshare --net "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d)
camera=""
cleanup() {
    [ -n "$camera" ] && kill "$camera" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

arv-fake-gv-camera-0.8 -i 127.0.0.1 >"$work/camera.log" 2>&1 &
camera=$!
sleep 1

# The four least busy CPUs over one second, idlest first (none when the
# machine has fewer).
idlest() {
    first=$(grep '^cpu[0-9]' /proc/stat)
    sleep 1
    printf '%s\n' "$first" | cat - /proc/stat | awk '$1 ~ /^cpu[0-9]/ {
            total = 0; for (i = 2; i <= NF; i++) total += $i
            idle = $5 + $6
            if ($1 in before) { if (total > before[$1]) print (idle - idle_before[$1]) / (total - before[$1]), substr($1, 4) }
            else { before[$1] = total; idle_before[$1] = idle } }' |
        sort -k1,1nr -k2,2n | awk 'NR <= 4 { print $2 }' | awk '{ c[NR] = $1 } END { if (NR == 4) print c[1] "," c[2], c[3] "," c[4] }'
}
# Picks this round's placement: $receiver and $sender CPU lists (empty:
# not pinned), and moves the fake camera's every thread onto $sender.
receiver=""
sender=""
pin=""
place() {
    placement=$(idlest)
    receiver=${placement% *}
    sender=${placement#* }
    pin=""
    if [ -n "$placement" ]; then
        pin="taskset -c $receiver"
        taskset -a -p -c "$sender" "$camera" >/dev/null
    fi
}
place

# One receive of `seconds` at the rate $fps asked of the fake camera:
# "cpu_seconds packets bytes frames missing_packets".
receive() { # mode seconds
    option=""
    [ "$1" = socket ] && option=--no-packet-socket
    $pin /usr/bin/time -f "cpu %U %S" -o "$work/time" arv-camera-test-0.8 -n 127.0.0.1 -w 1280 -h 960 \
        -f "$fps" -e 100 -i 1500 --duration="$2" $option >"$work/out" 2>&1 || true
    awk '
        $1 == "cpu" { cpu = $2 + $3 }
        $1 == "n_received_packets" { packets = $3 }
        $1 == "n_transferred_bytes" { bytes = $3 }
        $1 == "n_completed_buffers" { frames = $3 }
        $1 == "n_missing_packets" { missing = $3 }
        END { print cpu, packets, bytes, frames, missing }' "$work/time" "$work/out"
}

# CPU per datagram of the difference between a short and a long receive, so
# the start-up (discovery, the camera's description) cancels out:
# "ns_per_datagram MiB/s frames/s missing_packets".
measure() { # mode
    short=$(receive "$1" 2)
    long=$(receive "$1" $((2 + window)))
    echo "$short $long" | awk -v w="$window" '{
        packets = $7 - $2
        per = 0
        if (packets > 0) per = ($6 - $1) * 1e9 / packets
        printf "%.1f %.1f %.1f %d\n", per, ($8 - $3) / w / 1048576, ($9 - $4) / w, $5 + $10 }'
}

# The rate to ask next, from the rate `reached` when $fps was asked: the
# same unless it is more than 2% off the target, else moved by `gain` (1:
# the whole way) of the factor that would have hit it.
corrected() { # reached gain
    echo "$fps $1" | awk -v t="$target" -v g="$2" '{ f = $1
        if ($2 > 0 && ($2 < t * 0.98 || $2 > t * 1.02)) f = $1 * (1 + g * (t / $2 - 1))
        if (f < 1) f = 1
        if (f > 1000) f = 1000
        printf "%d", f + 0.5 }'
}

# The fake camera's pace: a short receive's frames per second (its
# once-a-second lines, the first, partial one left out), corrected until
# it is within 2% of the target, four tries at most.
fps=$target
tries=0
paced=""
while [ "$tries" -lt 4 ]; do
    $pin arv-camera-test-0.8 -n 127.0.0.1 -w 1280 -h 960 -f "$fps" -e 100 -i 1500 --duration=3 >"$work/pace" 2>&1 || true
    reached=$(awk '$2 == "frames/s" { n++; if (n > 1) { sum += $1; m++ } }
        END { if (m > 0) printf "%.1f", sum / m; else print 0 }' "$work/pace")
    paced="$paced $fps:$reached"
    next=$(corrected "$reached" 1)
    tries=$((tries + 1))
    [ "$next" = "$fps" ] && break
    fps=$next
done
echo "pacing the fake camera (asked:reached frames a second):$paced"

# The library's anchor phase on `path` at `rate` frames a second:
# "ns_per_datagram MiB/s lost_frames".
library() { # path rate
    ZQ_BENCH_SENDER_CPUS=$sender $pin "$build/bench/stream_scale_bench" "$window" "$2" anchor "$1" >"$work/library" 2>&1 ||
        true
    awk -v p="$1" '$1 == "anchor" && $2 == p { print $3, $4, $5; found = 1 }
        END { if (!found) print 0, 0, 1 }' "$work/library"
}

: >"$work/rounds"
round=1
while [ "$round" -le "$rounds" ]; do
    [ "$round" -gt 1 ] && place
    for path in ring socket; do
        asked=$fps
        aravis=$(measure "$path")
        rate=$(echo "$aravis" | awk '{ r = int($3 + 0.5); if (r < 1) r = 1; print r }')
        # Its pace swings from measure to measure: half a correction.
        [ "$path" = ring ] && fps=$(corrected "$(echo "$aravis" | awk '{ print $3 }')" 0.5)
        echo "$round $path $asked $aravis $rate $(library "$path" "$rate") ${receiver:--}/${sender:--}" >>"$work/rounds"
    done
    round=$((round + 1))
done
kill "$camera" 2>/dev/null || true
wait "$camera" 2>/dev/null || true
camera=""

# Per line of $work/rounds: round path asked | aravis: ns MiB/s fps lost_packets | rate | library: ns MiB/s lost_frames
# | receiver CPUs/sender CPUs
echo "round  path    fake camera asked  aravis ns/datagram  MiB/s  frames/s  lost packets | library ns/datagram  MiB/s  frames/s  lost frames | ratio | CPUs receiver/sender"
awk '{ r = 0; if ($4 > 0) r = $9 / $4
    printf "%5d  %-6s  %17d  %18.0f %6.1f %9.1f %13d | %19.0f %6.1f %9d %12d | %.2f | %s\n", $1, $2, $3, $4, $5, $6, $7, $9, $10, $8, $11, r, $12 }' \
    "$work/rounds"

# The median of column `column` of the rounds on `path`.
median() { # path column
    awk -v p="$1" -v c="$2" '$2 == p { print $c }' "$work/rounds" | sort -n | awk '{ v[NR] = $1 }
        END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
lost() { # path
    awk -v p="$1" '$2 == p { n += $11 } END { print n + 0 }' "$work/rounds"
}
# Goal lines as bench/bench_goal.h prints them (scripts/bench's table).
goal() { # path what bound
    echo "$(median "$1" 9) $(median "$1" 4) $(lost "$1")" | awk -v what="$2" -v bound="$3" -v n="$rounds" '{
        r = 0; if ($2 > 0) r = $1 / $2
        printf "goal | %s, median CPU per datagram of %d rounds (%d frames lost) | %.1f ns / %.1f ns | %.2f | at most %.2f | %s\n",
            what, n, $3, $1, $2, r, bound, (r > 0 && r <= bound && $3 == 0) ? "met" : "NOT met" }'
}
goal ring "library ring / aravis ring" 1.0
goal socket "library sockets / aravis sockets" 0.5
