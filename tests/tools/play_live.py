#!/usr/bin/env python3
"""End-to-end checks of `tunepack play` through SDL's disk driver, which writes
what the sound card would play to a file: playing from a position, the keys in
a terminal (driven through a pseudo terminal) and reloading an edited song.

    play_live.py CASE TUNEPACK SOURCE_DIR      CASE: from, keys, watch, nodevice
"""
import array
import os
import re
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import wave

RATE = 44100
SEED = "1"
# The frames of play's device buffer. A device closed between two buffers
# writes one last buffer of silence, so an output may end with that much.
DEVICE_BUFFER = 512


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def read_wav(path):
    with wave.open(path) as w:
        return array.array("h", w.readframes(w.getnframes()))


def read_raw(path):
    data = array.array("h")
    with open(path, "rb") as f:
        data.frombytes(f.read())
    return data


def frames(samples):
    return len(samples) // 2


def render(tool, song, out, seconds):
    subprocess.run([tool, "render", song, "-o", out, "--seed", SEED, "--seconds", str(seconds)],
                   check=True, stdout=subprocess.DEVNULL)
    return read_wav(out)


def disk_env(raw, paced):
    env = dict(os.environ, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=raw)
    if not paced:
        env["SDL_DISKAUDIODELAY"] = "0"
    return env


def matching_run(raw, at, ref, ref_at):
    """Frames from raw[at] on that equal ref from ref_at on."""
    a = memoryview(raw).cast("B")[4 * at:]
    b = memoryview(ref).cast("B")[4 * ref_at:]
    n = min(len(a), len(b)) // 4
    lo, hi = 0, n  # a[:4 lo] == b[:4 lo]; the first difference lies before frame hi
    if a[:4 * n] == b[:4 * n]:
        return n
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if a[:4 * mid] == b[:4 * mid]:
            lo = mid
        else:
            hi = mid
    return lo


def leading_silence(samples, at=0):
    n = 0
    while 2 * (at + n) + 1 < len(samples) and samples[2 * (at + n)] == 0 and samples[2 * (at + n) + 1] == 0:
        n += 1
    return n


def song_start(raw, ref, ref_at):
    """Where the song begins in what the device played: after the silence the output plays
    before it starts, less the silence the song itself begins with."""
    return max(0, leading_silence(raw) - leading_silence(ref, ref_at))


def find(ref, piece, lo, hi):
    """The frame of ref in [lo, hi) where piece starts, or -1."""
    target = piece.tobytes()
    data = ref.tobytes()
    at = data.find(target, 4 * lo, 4 * hi + len(target))
    while at >= 0 and at % 4 != 0:
        at = data.find(target, at + 1, 4 * hi + len(target))
    return at // 4 if at >= 0 else -1


def stop(proc):
    proc.send_signal(signal.SIGINT)
    try:
        return proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        fail("play did not end on SIGINT")


def case_from(tool, song, work):
    """--from S writes what the render holds from S on, for S at 0 and inside the song."""
    ref = render(tool, song, os.path.join(work, "ref.wav"), 14)
    for start in (0, 6.5):
        raw = os.path.join(work, "from-%s.raw" % start)
        proc = subprocess.Popen([tool, "play", song, "--seed", SEED, "--from", str(start)],
                                env=disk_env(raw, paced=False), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Unpaced, the disk driver takes the song as fast as it is made.
        deadline = time.time() + 60
        while time.time() < deadline and (not os.path.exists(raw) or os.path.getsize(raw) < 4 * 6 * RATE):
            time.sleep(0.05)
        if stop(proc) != 0:
            fail("play --from %s ended with status %d" % (start, proc.returncode))
        out = read_raw(raw)
        first = int(start * RATE)
        compared = min(frames(out), frames(ref) - first)
        if compared < 4 * RATE:
            fail("play --from %s wrote only %d frames" % (start, frames(out)))
        begin = song_start(out, ref, first)
        compared = min(frames(out) - begin, frames(ref) - first)
        same = matching_run(out, begin, ref, first)
        tail = frames(out) - begin - same
        if same < compared and not (tail <= DEVICE_BUFFER and leading_silence(out, begin + same) == tail):
            fail("play --from %s differs from the render at frame %d of %d" % (start, same, compared))
        print("from %s: %d frames equal the render, after %d frames of start-up silence" % (start, same, begin))


def case_keys(tool, song, work):
    """Space pauses and resumes, the right arrow seeks 5 s on, q ends with status 0."""
    ref = render(tool, song, os.path.join(work, "ref.wav"), 20)
    raw = os.path.join(work, "keys.raw")
    pid, fd = pty.fork()
    if pid == 0:
        env = disk_env(raw, paced=True)
        os.execve(tool, [tool, "play", song, "--seed", SEED], env)
    screen = b""

    def pump(seconds):
        nonlocal screen
        end = time.time() + seconds
        while time.time() < end:
            ready, _, _ = select.select([fd], [], [], 0.05)
            if ready:
                try:
                    chunk = os.read(fd, 4096)
                except OSError:
                    return
                if not chunk:
                    return
                screen += chunk

    def shown_position():
        found = re.findall(rb"(\d+):(\d\d\.\d) / ", screen)
        return int(found[-1][0]) * 60 + float(found[-1][1]) if found else 0.0

    def grow(seconds):
        # Waits for that much more sound, however slowly the machine makes it.
        target = (os.path.getsize(raw) // 4 if os.path.exists(raw) else 0) + int(seconds * RATE)
        deadline = time.time() + 60
        while time.time() < deadline and (not os.path.exists(raw) or os.path.getsize(raw) // 4 < target):
            pump(0.05)

    grow(1.5)
    os.write(fd, b" ")
    grow(0.6)
    os.write(fd, b" ")
    grow(0.8)
    written_at_seek = os.path.getsize(raw) // 4
    shown = shown_position()
    os.write(fd, b"\x1b[C")
    deadline = time.time() + 60
    while shown_position() < shown + 4 and time.time() < deadline:
        pump(0.05)
    grow(1.0)
    os.write(fd, b"s5\r")
    pump(0.5)
    os.write(fd, b"q")
    pump(30.0)  # to the end of the output, once play has ended
    _, status = os.waitpid(pid, 0)
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        fail("q did not end play with status 0 (%r)" % status)
    text = screen.decode(errors="replace")
    for word in ("voices", "paused", "clamped", "solo 5"):
        if word not in text:
            fail("the status line never showed '%s': %r" % (word, text[-300:]))

    out = read_raw(raw)
    # Playing from the start up to the pause...
    begin = song_start(out, ref, 0)
    played = matching_run(out, begin, ref, 0)
    if played < RATE:
        fail("the first second differs from the render (%d frames equal)" % played)
    # ...then silence while paused...
    at = begin + played
    while at < frames(out) and out[2 * at] == 0 and out[2 * at + 1] == 0:
        at += 1
    if at - begin - played < RATE // 4:
        fail("no pause heard: %d silent frames after frame %d" % (at - begin - played, played))
    # ...then on from where it stopped...
    resumed = matching_run(out, at, ref, played)
    if resumed < RATE // 4:
        fail("after the pause the song did not go on where it stopped")
    # ...then 5 s later in the song.
    jump_at = at + resumed
    position = played + resumed
    target = find(ref, out[2 * jump_at:2 * (jump_at + 256)], position, position + 6 * RATE)
    if target < 0:
        fail("after the seek, the sound is nowhere in the next 6 s of the song")
    # The seek counts from where the song was when the key came: what had been written then,
    # less the pause, and give or take the device's buffers.
    at_key = written_at_seek - (at - played)  # at counts the start-up silence too
    if not 4.5 * RATE <= target - at_key <= 5.5 * RATE:
        fail("the seek moved %d frames from the key, not 5 s" % (target - at_key))
    after = matching_run(out, jump_at, ref, target)
    # (The solo at the end changes the sound, so the run ends there at the latest.)
    if after < RATE // 2:
        fail("after the seek only %d frames follow the song" % after)
    print("keys: played %d, paused %d, resumed %d, sought +%d frames from the key, then %d" %
          (played, at - begin - played, resumed, target - at_key, after))


def case_watch(tool, song_dir, work):
    """An edit of a patch is heard once it has been packed and reloaded; a broken edit keeps the
    sound and says what is wrong. (That the new sound starts at the next control frame after the
    reload is checked sample for sample in the unit tests; how soon after the save, by the
    benchmark.)"""
    song = os.path.join(work, "song")
    shutil.copytree(song_dir, song)
    toml = os.path.join(song, "song.toml")
    patches = os.path.join(song, "patches.toml")
    start = 4.0
    first = int(start * RATE)
    before = os.path.join(work, "before.img")
    subprocess.run([tool, "pack", toml, "-o", before], check=True, stderr=subprocess.DEVNULL)
    ref = render(tool, before, os.path.join(work, "ref.wav"), 25)
    raw = os.path.join(work, "watch.raw")
    proc = subprocess.Popen([tool, "play", toml, "--seed", SEED, "--from", str(start), "--watch"],
                            env=disk_env(raw, paced=True), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def played():
        return os.path.getsize(raw) // 4 if os.path.exists(raw) else 0

    def wait_until(condition, what):
        deadline = time.time() + 60
        while time.time() < deadline:
            if condition():
                return
            if proc.poll() is not None:
                fail("play ended early (%d) while waiting for %s: %s" %
                     (proc.returncode, what, proc.stderr.read().decode(errors="replace")))
            time.sleep(0.05)
        fail("timed out waiting for " + what)

    wait_until(lambda: played() >= RATE, "the first second")
    with open(patches) as f:
        text = f.read()
    pad = text.index('name = "pad"')
    level = text.index("level = 50", pad)
    at_edit = played()
    with open(patches, "w") as f:
        f.write(text[:level] + "level = 20" + text[level + len("level = 50"):])

    def heard_until(out):
        begin = song_start(out, ref, first)
        return begin + matching_run(out, begin, ref, first)

    def changed():
        out = read_raw(raw)
        return heard_until(out) < frames(out) - 1024
    wait_until(changed, "the edited sound")
    heard = heard_until(read_raw(raw))
    if heard < at_edit:
        fail("the sound changed at frame %d, before the edit at frame %d" % (heard, at_edit))

    with open(patches, "a") as f:
        f.write("\n[[patch]]\nprogram = nine\n")
    at_break = played()
    wait_until(lambda: played() >= at_break + 2 * RATE, "two more seconds")
    status = stop(proc)
    errors = proc.stderr.read().decode(errors="replace")
    if status != 0:
        fail("play --watch ended with status %d: %s" % (status, errors))
    if "patches.toml" not in errors or "line" not in errors:
        fail("the broken edit was not reported with its file and line: %r" % errors)
    print("watch: the edit was heard %.3f s of sound after the save; the broken edit said: %s" %
          ((heard - at_edit) / RATE, errors.strip().splitlines()[-1]))


def case_nodevice(tool, song, work):
    """With no sound device to open, play says so and exits 1."""
    env = dict(os.environ, SDL_AUDIODRIVER="no-such-driver")
    proc = subprocess.run([tool, "play", song], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    message = proc.stderr.decode(errors="replace")
    if proc.returncode != 1 or "sound device" not in message:
        fail("play without a device: status %d, %r" % (proc.returncode, message))
    print("nodevice: " + message.strip())


def main():
    case, tool, source = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
    work = tempfile.mkdtemp(prefix="tunepack-play-")
    try:
        image = os.path.join(work, "lumo.img")
        subprocess.run([tool, "pack", os.path.join(source, "songs/lumo/song.toml"), "-o", image],
                       check=True, stderr=subprocess.DEVNULL)
        if case == "from":
            case_from(tool, image, work)
        elif case == "keys":
            case_keys(tool, image, work)
        elif case == "nodevice":
            case_nodevice(tool, image, work)
        elif case == "watch":
            case_watch(tool, os.path.join(source, "songs/lumo"), work)
        else:
            fail("unknown case " + case)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
