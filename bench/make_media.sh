#!/usr/bin/env bash
# Benchmark media in $1: 30 s of music-like stereo (a chord that moves, a bass line, noise
# hits) and the same made mono, and a 10-second and a 60-minute file for the memory
# comparison.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
chord='0.12*sin(2*PI*(220+55*floor(mod(t\,8)/2))*t)+0.1*sin(2*PI*277.18*t)+0.08*sin(2*PI*329.63*t)'
bass='0.2*sin(2*PI*(55+floor(mod(t*2\,4))*13.75)*t)*exp(-4*mod(t\,0.5))'
hits='0.15*(random(0)*2-1)*exp(-40*mod(t\,0.25))'
[ -f music30.wav ] || ff -f lavfi -i "aevalsrc=${chord}+${bass}+${hits}|${chord}+${bass}-${hits}:s=44100:d=30" -c:a pcm_s16le music30.wav
# Speech for drilling is often one channel: the music made mono, and that channel on both
# sides of a stereo file, to weigh what a mono file costs.
[ -f music30_mono.wav ] || ff -i music30.wav -ac 1 -c:a pcm_s16le music30_mono.wav
[ -f music30_mono_as_stereo.wav ] || ff -i music30_mono.wav -ac 2 -c:a pcm_s16le music30_mono_as_stereo.wav
[ -f sine10s.flac ] || ff -f lavfi -i "sine=f=440:d=10:sample_rate=44100" -ac 2 -c:a flac sine10s.flac
[ -f sine60m.flac ] || ff -f lavfi -i "sine=f=440:d=3600:sample_rate=44100" -ac 2 -c:a flac sine60m.flac
touch stamp
