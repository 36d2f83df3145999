#!/usr/bin/env bash
# Writes the test media into the folder given as $1: a 1 s cosine of 441 Hz (exactly 441
# cycles, so a file that loops without a gap loops without a step) in every format the
# player takes, videos with and without sound, MIDI files, and bad input.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

# noise BYTES SEED: bytes of a 32-bit xorshift generator from SEED, so that every build makes
# the same "random" file and a test that fails on it fails again on the next run.
noise() {
    local n=$1 x=$2 out= chunk i
    for ((i = 0; i < n; i += 4)); do
        x=$(((x ^ (x << 13)) & 0xFFFFFFFF))
        x=$((x ^ (x >> 17)))
        x=$(((x ^ (x << 5)) & 0xFFFFFFFF))
        printf -v chunk '\\x%02x\\x%02x\\x%02x\\x%02x' $((x & 255)) $((x >> 8 & 255)) $((x >> 16 & 255)) $((x >> 24))
        out+=$chunk
    done
    printf "$out"
}
tone="aevalsrc=0.5*cos(2*PI*441*t)|0.5*cos(2*PI*441*t):s=44100:d=1"
mono="aevalsrc=0.5*cos(2*PI*441*t):s=44100:d=1"
pic="testsrc=size=64x48:rate=25:d=1"

ff -f lavfi -i "$tone" -c:a pcm_s16le tone_s16.wav
ff -f lavfi -i "$tone" -c:a pcm_u8 tone_u8.wav
ff -f lavfi -i "$tone" -c:a pcm_s24le tone_s24.wav
ff -f lavfi -i "$tone" -c:a pcm_s32le tone_s32.wav
ff -f lavfi -i "$tone" -c:a pcm_f32le tone_f32.wav
ff -f lavfi -i "$tone" -c:a pcm_mulaw tone_mulaw.wav
ff -f lavfi -i "$tone" -c:a adpcm_ima_wav tone_adpcm.wav
ff -f lavfi -i "$tone" -c:a pcm_s16be tone.au
ff -f lavfi -i "$tone" -c:a flac tone.flac
ff -f lavfi -i "$tone" -c:a libmp3lame -b:a 192k tone.mp3
ff -f lavfi -i "$tone" -c:a libmp3lame -b:a 192k -write_xing 0 -id3v2_version 0 tone_untagged.mp3
ff -f lavfi -i "$tone" -c:a mp2 -b:a 192k -f mp2 tone.mpa
ff -f lavfi -i "$tone" -c:a aac -b:a 192k tone.m4a
ff -f lavfi -i "$tone" -c:a libvorbis tone.ogg
ff -f lavfi -i "$tone" -c:a libopus tone.opus
ff -f lavfi -i "$mono" -c:a pcm_s16le mono.wav
# A click track: a quiet cosine that never stops, and a 50 ms burst at 0.1 s of each pass,
# so a recording shows both the loop's length and any gap.
ff -f lavfi -i "aevalsrc=0.2*cos(2*PI*441*t)+0.6*sin(2*PI*2205*t)*between(t\,0.1\,0.15):s=44100:d=1" -ac 2 -c:a pcm_s16le clicks.wav
# A pure tone whose pitch a stretcher keeps: 1320 whole cycles, a loop with no seam to hear, so
# that whatever a recording of it holds above the tone is an artefact of the player's.
ff -f lavfi -i "aevalsrc=0.5*sin(2*PI*660*t):s=44100:d=2" -ac 2 -c:a pcm_s16le tone660.wav
# Longer than a pass the loop keeps in memory, so every pass is read from the file.
ff -f lavfi -i "aevalsrc=0.5*cos(2*PI*441*t):s=44100:d=7" -c:a pcm_s16le long.wav
ff -f lavfi -i "aevalsrc=0.5*cos(2*PI*441*t):s=44100:d=7" -c:a libvorbis long.ogg
# The same length at another pitch, to put in a playing file's place.
ff -f lavfi -i "aevalsrc=0.5*cos(2*PI*480*t):s=44100:d=7" -c:a pcm_s16le long480.wav
ff -f lavfi -i "aevalsrc=0.5*cos(2*PI*480*t):s=48000:d=1" -ac 2 -c:a pcm_s16le tone48k.wav
ff -f lavfi -i "aevalsrc=0.3*cos(2*PI*441*t)|0.3*cos(2*PI*441*t)|0.3*cos(2*PI*441*t)|0|0.3*cos(2*PI*441*t)|0.3*cos(2*PI*441*t):s=44100:d=1:c=5.1" \
    -c:a pcm_s16le surround.wav
ff -f lavfi -i "$pic" -f lavfi -i "$tone" -c:v mpeg4 -c:a pcm_s16le -shortest video.avi
ff -f lavfi -i "$pic" -f lavfi -i "$tone" -c:v mpeg4 -c:a aac -b:a 192k video.mov
ff -f lavfi -i "$pic" -f lavfi -i "$tone" -c:v mpeg1video -c:a mp2 -b:a 192k -f mpeg video.mpg
ff -f lavfi -i "$pic" -f lavfi -i "$tone" -c:v mpeg4 -c:a ac3 video_ac3.mov
ff -f lavfi -i "$pic" -c:v mpeg4 -an silent_video.avi

# MIDI, format 0, 480 ticks a quarter at 120 bpm: C E G C, half a second each, 2 s in all.
track='\x00\xff\x51\x03\x07\xa1\x20\x00\xc0\x00'
for note in '\x3c' '\x40' '\x43' '\x48'; do
    track+="\x00\x90${note}\x64\x83\x60\x80${note}\x40"
done
track+='\x00\xff\x2f\x00'
printf "MThd\x00\x00\x00\x06\x00\x00\x00\x01\x01\xe0MTrk\x00\x00\x00\x32${track}" > song.mid
head -c 40 song.mid > truncated.mid
# One short note, then silence to the end of a 1 s song: one burst a loop.
printf 'MThd\x00\x00\x00\x06\x00\x00\x00\x01\x01\xe0MTrk\x00\x00\x00\x17\x00\xff\x51\x03\x07\xa1\x20\x00\xc0\x00\x00\x90\x45\x7f\x30\x80\x45\x40\x87\x10\xff\x2f\x00' > pulse.mid

# Small seeds for the fuzz test to mutate: a tenth of a second in every container and codec.
mkdir -p seeds
short="aevalsrc=0.5*cos(2*PI*441*t):s=22050:d=0.1"
spic="testsrc=size=16x16:rate=25:d=0.1"
ff -f lavfi -i "$short" -c:a pcm_s16le seeds/s16.wav
ff -f lavfi -i "$short" -c:a adpcm_ima_wav seeds/adpcm.wav
ff -f lavfi -i "$short" -c:a pcm_s16be seeds/tone.au
ff -f lavfi -i "$short" -c:a flac seeds/tone.flac
ff -f lavfi -i "$short" -c:a libmp3lame -b:a 32k seeds/tone.mp3
ff -f lavfi -i "$short" -c:a mp2 -b:a 32k -f mp2 seeds/tone.mpa
ff -f lavfi -i "$short" -c:a aac -b:a 32k seeds/tone.m4a
ff -f lavfi -i "$short" -c:a libvorbis seeds/tone.ogg
ff -f lavfi -i "aevalsrc=0.5*cos(2*PI*441*t):s=48000:d=0.1" -c:a libopus -b:a 16k seeds/tone.opus
ff -f lavfi -i "$spic" -f lavfi -i "$short" -c:v mpeg4 -c:a pcm_s16le -shortest seeds/video.avi
ff -f lavfi -i "$spic" -f lavfi -i "$short" -c:v mpeg4 -c:a aac -b:a 32k -shortest seeds/video.mov
ff -f lavfi -i "$spic" -f lavfi -i "$short" -c:v mpeg1video -c:a mp2 -b:a 32k -shortest -f mpeg seeds/video.mpg
cp song.mid pulse.mid seeds/

# One sample, mono 16-bit at 0.5 (0x4000): the shortest file there is.
printf 'RIFF\x26\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x44\xac\x00\x00\x88\x58\x01\x00\x02\x00\x10\x00data\x02\x00\x00\x00\x00\x40' > one_sample.wav

# Bad input.
head -c 2000 tone_s16.wav > truncated.wav
head -c 20000 tone.mp3 > truncated.mp3
: > empty.wav
noise 65536 20261213 > random.mp3
printf 'hello' > text.mp3
mkdir -p folder.wav
cp tone_s16.wav "with space ぽにゃ.wav"
cp tone_s16.wav "$(printf 'latin1_\xe9.wav')"
cp tone_s16.wav "colon:name.wav"
rm -f fifo.wav && mkfifo fifo.wav
touch stamp
