#!/usr/bin/env bash
# Renders kinetic title cards: one card per non-empty line of a text file. Each card slides up and
# fades in, holds, and fades out; every third card uses the accent background. The cards are joined
# into one H.264 MP4, with an optional music track laid under it.
#
# usage: render.sh CARDS.txt OUT.mp4 [WIDTHxHEIGHT] [FPS] [SECONDS_PER_CARD] [MUSIC]
# env:   FONT_FILE  a .ttf or .otf file for the text (default: the system's sans-serif)
set -euo pipefail

if [ "$#" -lt 2 ]; then
  echo "usage: $0 CARDS.txt OUT.mp4 [WIDTHxHEIGHT] [FPS] [SECONDS_PER_CARD] [MUSIC]" >&2
  exit 2
fi

cards=$1
out=$2
size=${3:-1920x1080}
fps=${4:-30}
seconds=${5:-2.4}
music=${6:-}
width=${size%x*}
height=${size#*x}

case "$width$height" in
  *[!0-9]*) echo "size must look like 1920x1080, not '$size'" >&2; exit 2 ;;
esac
if [ $((width % 2)) -ne 0 ] || [ $((height % 2)) -ne 0 ]; then
  echo "width and height must be even for H.264" >&2
  exit 2
fi

ink=0x111111
paper=0xf4efe6
accent=0xff5a36
fontsize=$((height / 9))
barheight=$((height / 90))
barwidth=$((width / 12))

if [ -n "${FONT_FILE:-}" ]; then
  font="fontfile='${FONT_FILE}'"
else
  font="font='Sans'"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

count=0
while IFS= read -r line || [ -n "$line" ]; do
  line=${line%$'\r'}
  [ -z "${line//[[:space:]]/}" ] && continue
  count=$((count + 1))
  printf '%s' "$line" > "$work/card$count.txt"

  if [ $((count % 3)) -eq 0 ]; then
    background=$accent; text=$ink; bar=$ink
  else
    background=$ink; text=$paper; bar=$accent
  fi

  # Slide up over the first 0.4 s while fading in; fade out over the last 0.3 s.
  alpha="if(lt(t,0.4),t/0.4,if(gt(t,${seconds}-0.3),max(0,(${seconds}-t)/0.3),1))"
  ypos="(h-text_h)/2+h/20*max(0,1-t/0.4)"
  filters="drawtext=${font}:textfile='$work/card$count.txt':expansion=none"
  filters+=":fontcolor=${text}:fontsize=${fontsize}:x=(w-text_w)/2:y='${ypos}':alpha='${alpha}'"
  filters+=",drawbox=x=(iw-${barwidth})/2:y=ih/2+${fontsize}*0.9:w=${barwidth}:h=${barheight}"
  filters+=":color=${bar}:t=fill:enable='between(t,0.3,${seconds}-0.3)'"

  ffmpeg -nostdin -hide_banner -loglevel error -y \
    -f lavfi -i "color=c=${background}:s=${width}x${height}:r=${fps}:d=${seconds}" \
    -vf "$filters" -c:v libx264 -preset medium -crf 18 -pix_fmt yuv420p \
    "$work/card$count.mp4"
  printf "file '%s'\n" "$work/card$count.mp4" >> "$work/list.txt"
done < "$cards"

if [ "$count" -eq 0 ]; then
  echo "no cards in $cards" >&2
  exit 1
fi

ffmpeg -nostdin -hide_banner -loglevel error -y -f concat -safe 0 -i "$work/list.txt" -c copy \
  "$work/joined.mp4"

if [ -n "$music" ]; then
  length=$(ffprobe -v error -show_entries format=duration -of default=noprint_wrappers=1:nokey=1 \
    "$work/joined.mp4")
  fade_start=$(awk -v d="$length" 'BEGIN { s = d - 1; if (s < 0) s = 0; printf "%.3f", s }')
  ffmpeg -nostdin -hide_banner -loglevel error -y -i "$work/joined.mp4" -i "$music" \
    -map 0:v -map 1:a -c:v copy -af "afade=t=out:st=${fade_start}:d=1" -c:a aac -b:a 192k \
    -t "$length" "$out"
else
  cp "$work/joined.mp4" "$out"
fi

echo "wrote $out ($count cards)"
