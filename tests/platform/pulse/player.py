#!/usr/bin/env python3
"""An application that plays audio the way a meeting or music program does: one process, one
client name, its streams opened one after another (libpulse-simple through ctypes).

  player.py NAME DEVICE PART [PART ...]
      PART is FILE.raw (mono float32le 48 kHz, played in a stream of its own, drained and
      closed), FILE.raw+FILE.raw (each in its own stream at the same time), or a number of
      seconds to wait with no stream open. DEVICE "-" is the default sink. Prints "stream N" to
      stdout as each stream opens (flushed), "done" at the end.
"""
import ctypes
import sys
import threading
import time


class SampleSpec(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]


PA_STREAM_PLAYBACK = 1
PA_SAMPLE_FLOAT32LE = 5
CHUNK = 4800 * 4  # 100 ms


def main(argv):
    name, device, parts = argv[1].encode(), argv[2], argv[3:]
    lib = ctypes.CDLL("libpulse-simple.so.0")
    lib.pa_simple_new.restype = ctypes.c_void_p
    lib.pa_simple_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p,
                                  ctypes.POINTER(SampleSpec), ctypes.c_void_p, ctypes.c_void_p,
                                  ctypes.POINTER(ctypes.c_int)]
    lib.pa_simple_write.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_int)]
    lib.pa_simple_drain.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
    lib.pa_simple_free.argtypes = [ctypes.c_void_p]
    spec = SampleSpec(PA_SAMPLE_FLOAT32LE, 48000, 1)
    dev = None if device == "-" else device.encode()
    lock = threading.Lock()
    count = [0]
    failed = [False]

    def play_file(path):
        with open(path, "rb") as f:
            data = f.read()
        error = ctypes.c_int(0)
        s = lib.pa_simple_new(None, name, PA_STREAM_PLAYBACK, dev, b"playback", ctypes.byref(spec), None, None,
                              ctypes.byref(error))
        if not s:
            print("cannot open a stream: error %d" % error.value, file=sys.stderr)
            failed[0] = True
            return
        with lock:
            count[0] += 1
            print("stream %d" % count[0], flush=True)
        for i in range(0, len(data), CHUNK):
            if lib.pa_simple_write(s, data[i:i + CHUNK], len(data[i:i + CHUNK]), ctypes.byref(error)) < 0:
                print("write failed: error %d" % error.value, file=sys.stderr)
                failed[0] = True
                break
        lib.pa_simple_drain(s, ctypes.byref(error))
        lib.pa_simple_free(s)

    for part in parts:
        try:
            time.sleep(float(part))
            continue
        except ValueError:
            pass
        threads = [threading.Thread(target=play_file, args=(p,)) for p in part.split("+")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if failed[0]:
            return 1
    print("done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
