#!/bin/sh
# The stream receive anchor: an open GigE Vision host (Debian's aravis-tools:
# its fake camera and its test receiver, run as black boxes) receiving a
# stream of 1472-byte datagrams on loopback, with its packet ring and with
# plain sockets, beside the library's two receive paths
# (bench/stream_scale_bench's anchor phase) at the same byte rate, all in one
# network namespace made for the run.  Printed: CPU of each receiving
# process per datagram, its rate and loss, and the two ratios:
#   library ring / aravis ring          (goal <= 1.0)
#   library sockets / aravis sockets    (goal <= 0.5)
#   bench/aravis_anchor.sh [window seconds, default 6] [fps asked of the fake camera]
# The fake camera sleeps a whole frame period after sending each frame, and
# on loopback its one sending thread carries the kernel's whole receive path
# (about 10 us a datagram), so a frame rate of 105 gives it only about half
# of 123 MiB/s, and asked for 1000 it sends back to back, as fast as its
# thread goes (120-165 MiB/s on an idle machine).  A receiver's CPU per
# datagram falls as its rate rises (its wake-ups are shared by more
# datagrams), so both hosts are measured at one rate: a first receive at
# 1000 finds the fake camera's sending time per frame, and the rate asked
# of it is then the one that, with its sleep, should bring it to 105 frames
# a second (123 MiB/s), or 1000 when it cannot go that fast.  Its pacing
# still swings (104-139 frames a second reached on an idle machine), so
# both rates are printed.  The library then receives the rate the fake
# camera reached with its packet ring, at most 105 fps.
#   ZQ_BENCH_BUILD   the build folder (default build/default)
# Needs root (the namespace, the packet rings); installs aravis-tools and
# time with apt-get when missing.  1280 x 960 Mono8 frames from the fake
# camera carry the bytes of the library's 640 x 480 depth + amplitude set.
set -eu
cd "$(dirname "$0")/.."

window=${1:-6}
asked=${2:-}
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

# One receive of `seconds`: "cpu_seconds packets bytes frames missing_packets".
receive() { # mode seconds
    option=""
    [ "$1" = socket ] && option=--no-packet-socket
    /usr/bin/time -f "cpu %U %S" -o "$work/time" arv-camera-test-0.8 -n 127.0.0.1 -w 1280 -h 960 \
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
# the start-up (discovery, the camera's description) cancels out.
measure() { # mode
    short=$(receive "$1" 2)
    long=$(receive "$1" $((2 + window)))
    echo "$short $long" | awk -v w="$window" '{
        packets = $7 - $2
        per = 0
        if (packets > 0) per = ($6 - $1) * 1e9 / packets
        printf "%.1f %.1f %.1f %d\n", per, ($8 - $3) / w / 1048576, ($9 - $4) / w, $5 + $10 }'
}

# The fake camera's rate at 1000 (its sending time per frame plus a 1 ms
# sleep), then the rate to ask of it for 105.
fps=1000
if [ -n "$asked" ]; then
    fps=$asked
else
    fastest=$(measure ring | awk '{ print $3 }')
    fps=$(echo "$fastest" | awk '{ f = 1000
        if ($1 > 106) { f = 1 / (1 / 105 - 1 / $1 + 1 / 1000); if (f > 1000) f = 1000 }
        printf "%d", f + 0.5 }')
fi

aravis_ring=$(measure ring)
aravis_socket=$(measure socket)
kill "$camera" 2>/dev/null || true
wait "$camera" 2>/dev/null || true
camera=""

# The library at the frame rate the fake camera reached (the same bytes a frame).
reached=$(echo "$aravis_ring" | awk '{ printf "%d", $3 + 0.5 }')
[ "$reached" -ge 1 ] || reached=105
[ "$reached" -le 105 ] || reached=105
"$build/bench/stream_scale_bench" "$window" "$reached" anchor >"$work/library" 2>&1 || true
library_ring=$(awk '$1 == "anchor" && $2 == "ring" { print $3, $4, $5 }' "$work/library")
library_socket=$(awk '$1 == "anchor" && $2 == "socket" { print $3, $4, $5 }' "$work/library")

echo "the fake camera asked for $fps frames a second"
echo "receiver                      ns/datagram    MiB/s  frames/s  lost"
echo "$aravis_ring" | awk '{ printf "aravis, packet ring           %11.0f %8.1f %9.1f  %d packets\n", $1, $2, $3, $4 }'
echo "$aravis_socket" | awk '{ printf "aravis, plain sockets         %11.0f %8.1f %9.1f  %d packets\n", $1, $2, $3, $4 }'
echo "$library_ring" | awk -v f="$reached" '{ printf "library, packet ring          %11.0f %8.1f %9d  %d frames\n", $1, $2, f, $3 }'
echo "$library_socket" | awk -v f="$reached" '{ printf "library, sockets              %11.0f %8.1f %9d  %d frames\n", $1, $2, f, $3 }'
# Goal lines as bench/bench_goal.h prints them (scripts/bench's table).
echo "$library_ring $aravis_ring" | awk '{ r = 0; if ($4 > 0) r = $1 / $4
    printf "goal | library ring / aravis ring, CPU per datagram (%d frames lost) | %.1f ns / %.1f ns | %.2f | at most 1.00 | %s\n", $3, $1, $4, r, (r > 0 && r <= 1.0 && $3 == 0) ? "met" : "NOT met" }'
echo "$library_socket $aravis_socket" | awk '{ r = 0; if ($4 > 0) r = $1 / $4
    printf "goal | library sockets / aravis sockets, CPU per datagram (%d frames lost) | %.1f ns / %.1f ns | %.2f | at most 0.50 | %s\n", $3, $1, $4, r, (r > 0 && r <= 0.5 && $3 == 0) ? "met" : "NOT met" }'
