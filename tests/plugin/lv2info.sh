#!/usr/bin/env bash
# What a host sees of the plugin on LV2_PATH: lv2ls lists it, and lv2info shows
# it as an instrument with its MIDI input, stereo output, latency port and a
# control port for every global parameter and patch parameter.
set -euo pipefail
uri=urn:tunepack:instrument
lv2ls | grep -qx "$uri" || { echo "lv2ls does not list $uri"; exit 1; }
info=$(lv2info "$uri")
fail() { echo "lv2info: $1"; echo "$info"; exit 1; }
grep -q 'Class: *Instrument' <<<"$info" || fail "not an instrument"
grep -q 'Has latency: *yes, reported by port 4' <<<"$info" || fail "no latency port"
for symbol in control notify out_left out_right latency seed_fixed seed edit_program \
              reverb_time master_compressor_output voice_pan osc1_mode compressor_output patch_polyphony; do
  grep -q "Symbol: *$symbol\$" <<<"$info" || fail "no port $symbol"
done
ports=$(grep -c '^	Port [0-9]*:' <<<"$info")
[ "$ports" -eq 115 ] || fail "$ports ports, not 115"
