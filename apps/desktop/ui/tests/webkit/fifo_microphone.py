#!/usr/bin/python3
"""Says a 16 kHz mono WAV into the FIFO of a PulseAudio pipe source at the pace of a microphone,
then silence until the sound server has read all of it, and half a second more.
    fifo_microphone.py <fifo> <clip.wav>"""
import fcntl
import os
import struct
import sys
import termios
import time
import wave

CHUNK = 640  # 20 ms


def main() -> None:
    fifo, clip = sys.argv[1:3]
    with wave.open(clip) as w:
        pcm = w.readframes(w.getnframes())
    fd = os.open(fifo, os.O_WRONLY)
    start = time.monotonic()
    sent = 0

    def say(data: bytes) -> None:
        nonlocal sent
        for at in range(0, len(data), CHUNK):
            delay = start + sent * 0.02 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            os.write(fd, data[at : at + CHUNK].ljust(CHUNK, b"\0"))  # a full FIFO holds the clip back
            sent += 1

    def unread() -> int:
        return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]

    say(pcm)
    for tail in (1, 25):
        say(bytes(CHUNK * tail))
        while unread() > 0:
            say(bytes(CHUNK))
    os.close(fd)


main()
