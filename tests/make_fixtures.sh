#!/bin/sh
# Encodes the elementary streams that the bitstream and AVI tests read.
# Usage: make_fixtures.sh OUTDIR. Re-running with all files present is a
# no-op.
set -e
OUT=$1
mkdir -p "$OUT"
cd "$OUT"
[ -f .complete ] && [ -f opus_48k_stereo.ogg ] && exit 0
FF="ffmpeg -hide_banner -loglevel error -y"
V="-f lavfi -i testsrc2=size=640x360:rate=25"
X264="-c:v libx264 -pix_fmt yuv420p -preset ultrafast -bf 0 -g 25 -keyint_min 25 -sc_threshold 0"

$FF $V -t 4 $X264 -f h264 h264_360.264
$FF $V -t 4 $X264 -x264-params aud=1 -f h264 h264_aud.264
$FF -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 3 $X264 -f h264 h264_1080.264
$FF -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 4 -c:v libx264 -pix_fmt yuv420p \
    -preset ultrafast -flags +ildct+ilme -x264-params interlaced=1:tff=1 -f h264 h264_interlaced.264
$FF $V -t 4 -c:v libx265 -preset ultrafast \
    -x265-params keyint=25:min-keyint=25:bframes=0:scenecut=0:log-level=error -f hevc h265_360.265
$FF $V -frames:v 3 -c:v libx265 -preset ultrafast \
    -x265-params temporal-layers=1:log-level=error -f hevc h265_sublayers.265
$FF $V -t 4 -c:v mpeg4 -g 25 -bf 0 -q:v 5 -f m4v mpeg4_360.m4v
mkdir -p jpeg
$FF -f lavfi -i testsrc2=size=320x240:rate=25 -t 4 -c:v mjpeg -pix_fmt yuvj420p -q:v 5 jpeg/%03d.jpg

A="-f lavfi -i sine=frequency=1000"
$FF $A:sample_rate=44100 -t 4 -ac 2 -c:a aac -b:a 64k -f adts aac_44k_stereo.aac
$FF $A:sample_rate=8000 -t 4 -ac 1 -c:a pcm_alaw -f alaw g711a.raw
$FF $A:sample_rate=8000 -t 4 -ac 1 -c:a pcm_mulaw -f mulaw g711u.raw
$FF $A:sample_rate=8000 -t 4 -ac 1 -c:a g726 -b:a 32k -f g726 g726_32k.raw
for k in 16 24 32 40; do
    $FF $A:sample_rate=8000 -t 4 -ac 1 -c:a g726le -b:a ${k}k -f g726le g726le_${k}k.raw
    [ $k = 32 ] || $FF $A:sample_rate=8000 -t 4 -ac 1 -c:a g726 -b:a ${k}k -f g726 g726_${k}k.raw
done
$FF $A:sample_rate=16000 -t 4 -ac 1 -c:a g722 -f g722 g722.raw
$FF $A:sample_rate=48000 -t 4 -ac 2 -c:a libopus -b:a 48k -frame_duration 20 opus_48k_stereo.ogg
$FF -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 1 -c:v mjpeg -huffman default -pix_fmt yuvj420p -q:v 5 jpeg_std.jpg
# A transport stream as SRT senders carry it (H.264 + AAC), seeding the
# demultiplexer's mutation test.
$FF $V -f lavfi -i sine=frequency=1000:sample_rate=48000 -t 4 $X264 -c:a aac -b:a 64k -ac 1 \
    -f mpegts h264_aac.ts
touch .complete
