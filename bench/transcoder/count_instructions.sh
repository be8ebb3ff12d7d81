#!/usr/bin/env bash
# Instructions and first-level instruction-cache misses of each side of
# bench_transcoder's cuts, counted by callgrind and its cache model: unlike
# wall or CPU time they do not move with the machine's load. The engine's
# progress reports are left out: under callgrind a cut takes seconds, so how
# many it makes follows the wall time, where a real cut makes one.
#   bench/transcoder/count_instructions.sh [bench binary] [recording]
# The recording is made by the benchmark when it does not exist. One round per
# cut after its warm-up call; the round's counts are printed.
# libavcodec links libjxl, whose libhwy reads the time stamp counter with
# rdtscp at load, which valgrind 3.19 cannot run; libjxl is replaced by a stub
# of the entry points libavcodec binds (the benchmark decodes no JPEG XL).
set -euo pipefail
bin=${1:-build/bench/transcoder/bench_transcoder}
rec=${2:-/dev/shm/bench-transcoder-600s.mp4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

avcodec=$(ldd "$bin" | awk '/libavcodec\.so/ {print $3}')
syms=$(nm -D --undefined-only "$avcodec" | grep -o 'Jxl\(Decoder\|Encoder\)[A-Za-z]*' || true)
if [ -n "$syms" ]; then
  for s in $syms; do echo "void* $s(void) { return 0; }"; done > "$work/jxl.c"
  { echo 'JXL_0 { global:'; for s in $syms; do echo " $s;"; done; echo ' local: *; };'; } > "$work/jxl.map"
  gcc -shared -fPIC -o "$work/libjxl.so.0.7" -Wl,-soname,libjxl.so.0.7 -Wl,--version-script="$work/jxl.map" "$work/jxl.c"
fi
[ -e "$rec" ] || "$bin" 600 1 "$rec" > /dev/null

str='std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&'
engine="benchtranscoder::EngineClip($str, $str, $str)"
report="TCustomFFmpeg::print_report(int, long, long)"
bare="(anonymous namespace)::BareClip($str, $str, long, long) [clone .isra.0]"
run() {  # side, function[, function left out]
  LD_LIBRARY_PATH="$work" valgrind --tool=callgrind --cache-sim=yes --collect-atstart=no "--toggle-collect=$2" \
    ${3:+"--toggle-collect=$3"} "--dump-after=$2" \
    --callgrind-out-file="$work/$1.out" "$bin" 600 1 "$rec" > "$work/$1.log" 2>&1
}
run engine "$engine" "$report" &
run bare "$bare"
wait
count() { awk '/^summary:/ {print $2, $5}' "$work/$1.out.$2"; }  # instructions, I1 misses
echo "instructions and I1 misses (millions), load average $(cut -d' ' -f1-3 /proc/loadavg)"
i=2
for start in 0 240 540; do
  read -r e em < <(count engine $i)
  read -r b bm < <(count bare $i)
  awk -v s="$start" -v e="$e" -v b="$b" -v em="$em" -v bm="$bm" 'BEGIN {
    printf "from %3d s: engine %7.1f  bare %7.1f  ratio %.3f   I1 misses engine %5.2f  bare %5.2f\n",
      s, e / 1e6, b / 1e6, e / b, em / 1e6, bm / 1e6 }'
  i=$((i + 2))
done
