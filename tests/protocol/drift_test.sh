#!/bin/bash
# protocol-gen --check fails, naming the file, for a generated region edited
# by hand or with its end marker gone; --write puts the region back.
set -u
gen=$1 src=$2 work=$3
files="contrib/wireshark/velkor.lua python/velkor/_codes.py python/velkor/status.py web/page/panel.js
       cli/man/velkor-sim.1 docs/simulator.md"
fail() { echo "FAIL: $*"; exit 1; }
fresh() {
    rm -rf "$work"
    for f in $files; do mkdir -p "$work/$(dirname "$f")"; cp "$src/$f" "$work/$f"; done
}

fresh
"$gen" --check "$work" || fail "a copy of the tree does not pass the check"

for f in $files; do
    fresh
    # One line inside the region changed: the first line after the begin marker.
    sed -i '/velkor-generated: begin/{n;s/$/ /}' "$work/$f"
    out=$("$gen" --check "$work" 2>&1) && fail "$f edited inside its region passes the check"
    [[ $out == *"$f"* ]] || fail "the check does not name $f: $out"
    "$gen" --write "$work" >/dev/null || fail "--write fails on $f"
    cmp -s "$src/$f" "$work/$f" || fail "--write does not restore $f"
done

fresh
sed -i '/velkor-generated: end/d' "$work/python/velkor/status.py"
out=$("$gen" --check "$work" 2>&1)
[[ $? == 2 && $out == *"no region"* ]] || fail "a missing end marker is not reported: $out"
echo "ok"
