#!/usr/bin/env python3
"""Short beeps at the same instants on two pitches, and where they land in a recording.

  beeps.py make OUT.raw SECONDS
      Stereo float32le 48 kHz: left = the low beeps (600 Hz), right = 2 x high (1500 Hz) - low.
      Mixed down to mono by the sound server, (left + right) / 2 is the high beeps alone, so
      one player feeds both sources of a recording from one schedule: a microphone made of the
      left channel hears the low beeps, the output's monitor the high ones, sample-exact.

  beeps.py check FILE.wav FROM TO [FROM TO ...]
      Finds every beep's onset per pitch in the decoded recording and pairs each high beep with
      the nearest low one. For each span [FROM, TO) (seconds of the file) prints the pairs and
      fails when a pair is more than 40 ms apart (a shift between the two sides), or when more
      than one of the span's high beeps lacks a low beep within 40 ms (a shift larger than the
      beeps' spacing hides as "no partner"). A beep with no partner within 300 ms was lost in a
      device's gap; that is allowed once per span.

Intervals between beeps are irregular (0.71 to 1.43 s), so a lasting shift between the two
sides cannot line one beep up with its neighbour all through a span.
"""
import math
import struct
import sys
import wave

RATE = 48000
LOW, HIGH = 600.0, 1500.0
AMPLITUDE = 0.3
BEEP = 0.060   # seconds of tone
RAMP = 0.005   # raised-cosine edges: no click that would sound in the other pitch's band
INTERVALS = [0.83, 1.21, 0.97, 1.43, 0.71, 1.09, 1.31, 0.89]
TOLERANCE = 0.040
PARTNER = 0.300
WINDOW = 480   # 10 ms analysis window
HOP = 48       # 1 ms


def schedule(seconds):
    t, k, out = 0.5, 0, []
    while t + BEEP < seconds:
        out.append(t)
        t += INTERVALS[k % len(INTERVALS)]
        k += 1
    return out


def make(path, seconds):
    n = int(seconds * RATE)
    low = [0.0] * n
    high = [0.0] * n
    length = int(BEEP * RATE)
    ramp = int(RAMP * RATE)
    for start in schedule(seconds):
        s = int(round(start * RATE))
        for i in range(length):
            if s + i >= n:
                break
            edge = min(i, length - 1 - i)
            gain = 0.5 - 0.5 * math.cos(math.pi * edge / ramp) if edge < ramp else 1.0
            low[s + i] = AMPLITUDE * gain * math.sin(2 * math.pi * LOW * i / RATE)
            high[s + i] = AMPLITUDE * gain * math.sin(2 * math.pi * HIGH * i / RATE)
    frames = bytearray()
    for a, b in zip(low, high):
        frames += struct.pack("<ff", a, 2.0 * b - a)
    with open(path, "wb") as f:
        f.write(frames)


def read_wav(path):
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2:
            sys.exit("beeps.py: 16-bit WAV expected")
        rate, channels, data = w.getframerate(), w.getnchannels(), w.readframes(w.getnframes())
    samples = struct.unpack("<%dh" % (len(data) // 2), data)
    if channels > 1:
        samples = [sum(samples[i:i + channels]) / channels for i in range(0, len(samples), channels)]
    return rate, samples


def onsets(rate, x, freq):
    """Onset times (s) of the tone bursts at `freq`: where its level, measured by a sliding
    single-frequency DFT over a 10 ms window, first rises past half of the loudest burst's."""
    ci, si = [0.0], [0.0]
    w = 2 * math.pi * freq / rate
    a = b = 0.0
    for k, v in enumerate(x):
        a += v * math.cos(w * k)
        b += v * math.sin(w * k)
        ci.append(a)
        si.append(b)
    levels = []
    for h in range(0, len(x) - WINDOW, HOP):
        re, im = ci[h + WINDOW] - ci[h], si[h + WINDOW] - si[h]
        levels.append(math.hypot(re, im))
    peak = max(levels) if levels else 0.0
    if peak <= 0.0:
        return []
    threshold, out, above = peak / 2, [], False
    for i, level in enumerate(levels):
        if not above and level >= threshold:
            out.append((i * HOP + WINDOW / 2) / rate)
            above = True
        elif above and level < threshold / 2:
            above = False
    return out


def check(path, spans):
    rate, x = read_wav(path)
    lows, highs = onsets(rate, x, LOW), onsets(rate, x, HIGH)
    print("beeps found: %d low (microphone), %d high (system)" % (len(lows), len(highs)))
    ok = True
    for begin, end in spans:
        aligned, lost, apart, worst = 0, 0, [], 0.0
        span_highs = [t for t in highs if begin <= t < end]
        for t in span_highs:
            d = min((u - t for u in lows), key=abs, default=math.inf)
            if abs(d) <= TOLERANCE:
                aligned += 1
                worst = max(worst, abs(d))
            elif abs(d) < PARTNER:
                apart.append((t, d))
            else:
                lost += 1
        verdict = "ok"
        if not span_highs:
            verdict = "FAIL (no beeps)"
        elif apart:
            verdict = "FAIL (apart: %s)" % ", ".join("%.2f s: %+.0f ms" % (t, d * 1000) for t, d in apart)
        elif aligned < min(len(span_highs), max(2, len(span_highs) - 1)):
            verdict = "FAIL (only %d of %d high beeps have a low one within %.0f ms)" % (
                aligned, len(span_highs), TOLERANCE * 1000)
        print("%5.1f-%5.1f s: %d high beeps, %d together (worst %.1f ms), %d lost in a gap, %d apart: %s" % (
            begin, end, len(span_highs), aligned, worst * 1000, lost, len(apart), verdict))
        ok = ok and verdict == "ok"
    return ok


def main(argv):
    if len(argv) == 4 and argv[1] == "make":
        make(argv[2], float(argv[3]))
        return 0
    if len(argv) >= 5 and argv[1] == "check" and len(argv) % 2 == 1:
        values = [float(v) for v in argv[3:]]
        return 0 if check(argv[2], list(zip(values[::2], values[1::2]))) else 1
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
