#!/usr/bin/python3
"""Measures how far a recording's sound is from its pictures, for a stream
of a white picture and a beep at the start of every second (srt_sender.py
--sync). Prints one line per flash that has a beep within half a second:
"<flash time> <beep minus flash in ms>", times as the file's demuxer gives
them (edit lists applied)."""
import subprocess
import sys


def frames(graph, key):
    out = subprocess.run(["ffprobe", "-v", "error", "-f", "lavfi", "-i", graph,
                          "-show_entries", f"frame=pts_time:frame_tags={key}", "-of", "csv=p=0"],
                         capture_output=True, text=True).stdout
    res = []
    for line in out.splitlines():
        parts = line.split(",")
        if len(parts) >= 2 and parts[0] not in ("", "N/A") and parts[1] not in ("", "N/A", "-inf"):
            res.append((float(parts[0]), float(parts[1])))
    return res


def onsets(samples, threshold):
    """Times where the value rises over threshold after being under it."""
    res, below = [], True
    for t, v in samples:
        if v > threshold and below:
            res.append(t)
        below = v <= threshold
    return res


def main():
    path = sys.argv[1].replace("\\", "\\\\").replace(":", "\\:").replace("'", "\\'")
    flashes = onsets(frames(f"movie='{path}',signalstats", "lavfi.signalstats.YAVG"), 128)
    beeps = onsets(frames(f"amovie='{path}',asetnsamples=n=240:p=0,astats=metadata=1:reset=1",
                          "lavfi.astats.Overall.RMS_level"), -30)
    for f in flashes:
        near = [b for b in beeps if abs(b - f) < 0.5]
        if near:
            b = min(near, key=lambda b: abs(b - f))
            print(f"{f:.3f} {1000 * (b - f):.0f}")


if __name__ == "__main__":
    main()
