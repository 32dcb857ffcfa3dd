#!/usr/bin/env bash
# Makes the sign-in poster and the looping video from a generated abstract animation:
# a purple field with slow interference waves and three glowing "voice" lines. The motion
# is periodic in 6 s (every term uses 2*PI*T/6), so the loop has no seam.
set -euo pipefail
out=${1:-../public/auth/media/v2}
mkdir -p "$out"
W=480; H=640; D=6
P="2*PI*T/$D"
wave="0.5+0.5*sin(X/70+$P)*cos(Y/90-$P)"
line() { echo "exp(-pow(Y-$1*H-$2*sin(X/$3+$4*$P),2)/$5)"; }
glow="(1.0*$(line 0.46 46 55 1 90)+0.7*$(line 0.52 34 41 2 60)+0.5*$(line 0.58 26 33 1 40))"
r="clip(40+70*($wave)+40*Y/H+200*$glow,0,255)"
g="clip(12+22*($wave)+150*$glow,0,255)"
b="clip(70+100*($wave)+230*$glow,0,255)"
src="nullsrc=s=${W}x${H}:r=24:d=$D,geq=r='$r':g='$g':b='$b',format=yuv420p"
ffmpeg -v error -y -f lavfi -i "$src" -c:v libvpx-vp9 -b:v 0 -crf 42 -row-mt 1 -an "$out/login.webm"
ffmpeg -v error -y -f lavfi -i "$src" -c:v libx264 -profile:v main -crf 30 -preset slow -movflags +faststart -an "$out/login.mp4"
ffmpeg -v error -y -i "$out/login.mp4" -frames:v 1 -q:v 4 "$out/login-poster.jpg"
ls -l "$out"
