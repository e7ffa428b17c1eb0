#!/usr/bin/env python3
"""Lumo: writes lumo.mid, the song Tunepack's player carries.

Run it from anywhere: `python3 songs/lumo/compose.py` rewrites songs/lumo/lumo.mid
beside this file. Standard library only. The result is an ordinary Standard MIDI
File (format 1: a tempo track, then one track per channel), so it can be opened
and edited in any sequencer; this script is simply the readable score.

Key A minor, 4/4, 72 bars at about 121 BPM (2 min 23 s, then the tails):

  bars  1-8   intro      pad and an arpeggio whose filter opens (controller 2)
  bars  9-16  build      kick, bass and hats come in, a noise riser, a tom fill
  bars 17-32  theme      full groove; the lead plays the hook (17-24), then
                         the voice sings "the quick brown fox..." (25-32)
  bars 33-44  break      drums out: pad, bells and sample-and-hold blips,
                         then a snare roll and a riser back into the groove
  bars 45-60  return     the voice sings twice, the lead plays the hook an
                         octave up over the second pass
  bars 61-68  ending     the hook once more, the groove thins out
  bars 69-72  last chord, the pad fading out (controller 7)

Pitches are written as ordinary MIDI notes (A4 = 69 = 440 Hz); the patches
transpose by an octave where the synthesizer's own scale needs it. Drum
channels use the General MIDI drum numbers so that a sequencer shows familiar
names, and the percussion patches tune themselves to those numbers.
"""

import os
import random
import struct

TICKS_PER_QUARTER = 128
# One quarter note in microseconds. 494875 makes the global delay's right tap
# (16368 samples at 44100 Hz) exactly a dotted eighth note.
TEMPO_US = 494875
BEATS_PER_BAR = 4

# Channels (0-based) and the program each holds for the whole song.
KICK, SNARE, HATS, BASS, CHORDS, PAD, LEAD, ARP, BELL, BLIPS, RISER, TOMS, \
    CRASH = range(13)
VOICE = 15
PROGRAM = {KICK: 0, SNARE: 1, HATS: 2, BASS: 3, CHORDS: 4, PAD: 5, LEAD: 6,
           ARP: 7, BELL: 8, BLIPS: 9, RISER: 10, TOMS: 11, CRASH: 12,
           VOICE: 13}
# Starting channel volumes (controller 7): the mixing desk of the song.
VOLUME = {KICK: 108, SNARE: 127, HATS: 54, BASS: 36, CHORDS: 52, PAD: 33,
          LEAD: 50, ARP: 62, BELL: 58, BLIPS: 50, RISER: 30, TOMS: 66,
          CRASH: 42, VOICE: 120}

# General MIDI drum numbers.
GM_KICK, GM_SNARE, GM_CLAP, GM_CLOSED_HAT, GM_OPEN_HAT, GM_CRASH = \
    36, 38, 39, 42, 46, 49
GM_TOM_LOW, GM_TOM_MID, GM_TOM_HIGH = 45, 47, 50

NOTE_NAMES = {"C": 0, "D": 2, "E": 4, "F": 5, "G": 7, "A": 9, "B": 11}


def n(name):
    """Note name such as 'A4', 'C#5' or 'Bb2' to a MIDI number (A4 = 69)."""
    pitch = NOTE_NAMES[name[0]]
    rest = name[1:]
    while rest and rest[0] in "#b":
        pitch += 1 if rest[0] == "#" else -1
        rest = rest[1:]
    return 12 * (int(rest) + 1) + pitch


def chord(*names):
    return [n(x) for x in names]


# Harmony, one chord per bar. Each chord: root for the bass, and the upper
# voicing used by the pad, the chord stabs and the arpeggio.
CHORDS_OF = {
    "Am":    (n("A1"), chord("A3", "C4", "E4")),
    "Am7":   (n("A1"), chord("G3", "C4", "E4")),
    "F":     (n("F1"), chord("A3", "C4", "F4")),
    "Fmaj7": (n("F1"), chord("A3", "C4", "E4")),
    "C":     (n("C2"), chord("G3", "C4", "E4")),
    "G":     (n("G1"), chord("G3", "B3", "D4")),
    "G6":    (n("G1"), chord("G3", "B3", "E4")),
    "E":     (n("E1"), chord("G#3", "B3", "E4")),
    "Esus":  (n("E1"), chord("A3", "B3", "E4")),
    "Em7":   (n("E1"), chord("G3", "B3", "D4")),
    "Dm":    (n("D2"), chord("A3", "D4", "F4")),
}

THEME = ["Am", "F", "C", "G", "Am", "F", "G", "E"]
BREAK = ["Fmaj7", "G6", "Em7", "Am7", "Fmaj7", "G6", "Em7", "Esus"]
RISE = ["Dm", "Dm", "F", "G"]
HARMONY = (["Am", "Fmaj7", "C", "G"] * 2          # intro 1-8
           + THEME                                 # build 9-16
           + THEME * 2                             # theme 17-32
           + BREAK + RISE                          # break 33-44
           + THEME * 2                             # return 45-60
           + ["Am", "F", "C", "G", "Fmaj7", "G", "Esus", "E"]  # ending 61-68
           + ["Am"] * 4)                           # last chord 69-72
BARS = len(HARMONY)

# Section starts (bar numbers from 1).
INTRO, BUILD, THEME_A, BREAK_AT, RISE_AT, RETURN, ENDING, LAST = \
    1, 9, 17, 33, 41, 45, 61, 69


def beat_of(bar, beat=0.0):
    """Beat count from the start of the song for a bar (from 1) and a beat."""
    return (bar - 1) * BEATS_PER_BAR + beat


def in_bars(bar, first, last):
    return first <= bar <= last


class Track:
    """Events of one channel, kept as (tick, order, bytes) until written."""

    def __init__(self, channel):
        self.channel = channel
        self.events = []
        self.rng = random.Random(1000 + channel)

    def _add(self, beat, order, data):
        tick = round(beat * TICKS_PER_QUARTER)
        self.events.append((tick, order, len(self.events), bytes(data)))

    def program(self, program):
        self._add(0, 0, [0xC0 | self.channel, program])

    def cc(self, beat, number, value):
        value = max(0, min(127, int(round(value))))
        # The player sends a tick's controllers in number order after its
        # program change; keep the file in that order too.
        self._add(beat, 1 + number / 128, [0xB0 | self.channel, number, value])

    def ramp(self, start, end, number, first, last, step=0.25):
        """Controller ramp from value first to last, one event per step."""
        count = max(1, round((end - start) / step))
        for i in range(count + 1):
            self.cc(start + (end - start) * i / count, number,
                    first + (last - first) * i / count)

    def note(self, beat, length, key, velocity, humanize=0):
        if humanize:
            velocity += self.rng.randint(-humanize, humanize)
        velocity = max(1, min(127, int(velocity)))
        # Note-offs sort before note-ons on the same tick, so a repeated key
        # is released before it sounds again.
        self._add(beat + length, 2, [0x80 | self.channel, key, 64])
        self._add(beat, 3, [0x90 | self.channel, key, velocity])

    def end_beat(self):
        return max(e[0] for e in self.events) / TICKS_PER_QUARTER


# ---------------------------------------------------------------- drums

def write_kick(t):
    for bar in range(1, BARS + 1):
        groove = (in_bars(bar, BUILD, BREAK_AT - 1)
                  or in_bars(bar, RETURN, ENDING + 5))
        if in_bars(bar, BUILD, BUILD + 3):
            # The build starts with half notes, then four on the floor.
            beats = [0, 2]
        elif groove:
            beats = [0, 1, 2, 3]
        elif in_bars(bar, RISE_AT + 2, RISE_AT + 3):
            beats = [0, 1, 2, 3] if bar == RISE_AT + 2 else \
                [0, 1, 2, 2.5, 3, 3.25, 3.5, 3.75]
        else:
            beats = []
        for b in beats:
            accent = 118 if b == 0 else 106
            t.note(beat_of(bar, b), 0.25, GM_KICK, accent, humanize=4)
    t.note(beat_of(LAST), 0.5, GM_KICK, 120)


def write_snare(t):
    for bar in range(1, BARS + 1):
        groove = (in_bars(bar, BUILD + 4, BREAK_AT - 1)
                  or in_bars(bar, RETURN, ENDING + 5))
        roll_in = bar == THEME_A - 1
        if groove:
            for b in ((1,) if roll_in else (1, 3)):
                t.note(beat_of(bar, b), 0.25, GM_SNARE, 104, humanize=5)
            if bar % 4 == 0 and not roll_in:
                t.note(beat_of(bar, 3.75), 0.125, GM_SNARE, 62, humanize=4)
        if roll_in:
            # A roll into the theme: eighths, then sixteenths, rising.
            for i in range(8):
                t.note(beat_of(bar, 2 + i * 0.25), 0.125, GM_SNARE,
                       60 + i * 7)
        if in_bars(bar, RISE_AT, RETURN - 1):
            # The roll out of the break gets faster and louder over 4 bars.
            k = bar - RISE_AT
            step = [1.0, 0.5, 0.25, 0.125][k]
            count = round(BEATS_PER_BAR / step)
            for i in range(count):
                vel = 40 + (k * BEATS_PER_BAR + i * step) * 5
                t.note(beat_of(bar, i * step), step / 2, GM_SNARE, vel)
    t.note(beat_of(LAST), 0.5, GM_CLAP, 110)


def write_hats(t):
    for bar in range(1, BARS + 1):
        if in_bars(bar, 5, BUILD + 3) or in_bars(bar, ENDING + 4, ENDING + 7):
            # Offbeat eighths only.
            for b in range(4):
                t.note(beat_of(bar, b + 0.5), 0.125, GM_CLOSED_HAT, 84,
                       humanize=6)
        elif (in_bars(bar, BUILD + 4, BREAK_AT - 1)
              or in_bars(bar, RISE_AT + 2, ENDING + 3)):
            # Sixteenths with accents, an open hat on the last offbeat.
            for i in range(16):
                b = i * 0.25
                if i == 14:
                    t.note(beat_of(bar, b), 0.5, GM_OPEN_HAT, 92, humanize=4)
                    continue
                if i == 15:
                    continue
                vel = 96 if i % 4 == 2 else (70 if i % 2 == 0 else 50)
                t.note(beat_of(bar, b), 0.125, GM_CLOSED_HAT, vel,
                       humanize=6)


def write_toms(t):
    # Fills at the end of the build and of the theme's first half.
    fills = {BUILD + 3: [(3.0, GM_TOM_HIGH), (3.5, GM_TOM_MID)],
             THEME_A + 7: [(2.5, GM_TOM_HIGH), (3.0, GM_TOM_MID),
                           (3.5, GM_TOM_LOW)],
             RETURN + 7: [(2.5, GM_TOM_HIGH), (3.0, GM_TOM_MID),
                          (3.5, GM_TOM_LOW)],
             BREAK_AT - 1: [(2.0, GM_TOM_HIGH), (2.5, GM_TOM_HIGH),
                            (3.0, GM_TOM_MID), (3.25, GM_TOM_MID),
                            (3.5, GM_TOM_LOW), (3.75, GM_TOM_LOW)],
             ENDING - 1: [(3.0, GM_TOM_HIGH), (3.25, GM_TOM_MID),
                          (3.5, GM_TOM_LOW), (3.75, GM_TOM_LOW)]}
    for bar, hits in fills.items():
        for b, key in hits:
            t.note(beat_of(bar, b), 0.25, key, 100, humanize=6)
    # Sparse toms in the break keep it moving without the kit.
    for bar in range(BREAK_AT + 4, RISE_AT):
        t.note(beat_of(bar, 2.5), 0.25, GM_TOM_LOW, 70, humanize=5)
        t.note(beat_of(bar, 3.5), 0.25, GM_TOM_MID, 58, humanize=5)


def write_crash(t):
    for bar in (BUILD, THEME_A, BREAK_AT, RETURN, ENDING, LAST):
        t.note(beat_of(bar), 2.0, GM_CRASH, 100 if bar != BREAK_AT else 80)


# ---------------------------------------------------------------- harmony

def write_bass(t):
    for bar in range(BUILD, LAST + 1):
        root = CHORDS_OF[HARMONY[bar - 1]][0]
        if bar == LAST:
            t.note(beat_of(bar), 4.0, root, 90)
            break
        if in_bars(bar, BREAK_AT, RISE_AT - 1):
            # Long notes under the break.
            t.note(beat_of(bar), 3.5, root, 72, humanize=3)
            continue
        if in_bars(bar, BUILD, BUILD + 3):
            # The build's bass plays quarters, then the groove begins.
            for b in range(4):
                t.note(beat_of(bar, b), 0.75, root, 96, humanize=4)
            continue
        # Eighth-note drive with an octave jump on the offbeats of 2 and 4.
        for i in range(8):
            key = root + 12 if i in (3, 7) else root
            vel = 108 if i % 2 == 0 else 88
            t.note(beat_of(bar, i * 0.5), 0.4, key, vel, humanize=4)


def write_pad(t):
    for bar in range(1, BARS + 1):
        voicing = CHORDS_OF[HARMONY[bar - 1]][1]
        if bar == LAST:
            for key in voicing + [n("A4")]:
                t.note(beat_of(bar), 12.0, key, 96)
            break
        if bar > LAST:
            break
        loud = not (in_bars(bar, THEME_A, BREAK_AT - 1)
                    or in_bars(bar, RETURN, ENDING - 1))
        vel = 92 if loud else 70
        for key in voicing:
            t.note(beat_of(bar), 3.95, key, vel, humanize=3)
    # The pad's filter breathes with controller 3: closed in the intro,
    # opening over the build, full in the break.
    t.ramp(beat_of(INTRO), beat_of(BUILD), 3, 20, 60, step=0.5)
    t.ramp(beat_of(BUILD), beat_of(THEME_A), 3, 60, 90, step=0.5)
    t.cc(beat_of(BREAK_AT), 3, 110)
    t.ramp(beat_of(RISE_AT), beat_of(RETURN), 3, 110, 70, step=0.5)
    t.ramp(beat_of(ENDING), beat_of(LAST), 3, 70, 40, step=0.5)
    # The last chord fades out by its channel volume.
    t.ramp(beat_of(LAST, 2), beat_of(LAST + 3), 7, VOLUME[PAD], 10, step=0.25)


def write_chords(t):
    # Syncopated stabs on beat 1, the and of 2, and beat 4: 3 + 3 + 2 eighths.
    for bar in range(THEME_A, LAST):
        if in_bars(bar, BREAK_AT, RETURN - 1):
            continue
        if in_bars(bar, ENDING + 4, LAST - 1):
            continue
        voicing = [k + 12 for k in CHORDS_OF[HARMONY[bar - 1]][1]]
        for b, length, vel in ((0.0, 0.5, 100), (1.5, 0.5, 88),
                               (3.0, 0.75, 94)):
            for key in voicing:
                t.note(beat_of(bar, b), length, key, vel, humanize=4)


def write_arp(t):
    """Sixteenth arpeggio: intro, build, break, and under the ending."""
    pattern = [0, 1, 2, 3, 2, 1, 0, 1, 2, 3, 4, 3, 2, 1, 2, 3]
    for bar in range(1, LAST):
        if not (in_bars(bar, INTRO, THEME_A - 1)
                or in_bars(bar, BREAK_AT, RETURN - 1)
                or in_bars(bar, ENDING, LAST - 1)):
            continue
        voicing = CHORDS_OF[HARMONY[bar - 1]][1]
        tones = [voicing[0], voicing[1], voicing[2], voicing[0] + 12,
                 voicing[1] + 12]
        tones = [k + 12 for k in tones]
        for i, idx in enumerate(pattern):
            vel = 100 if i % 4 == 0 else 76
            t.note(beat_of(bar, i * 0.25), 0.2, tones[idx], vel, humanize=5)
    # Controller 2 opens the arpeggio's filter over the intro and the build,
    # and again across the break.
    t.ramp(beat_of(INTRO), beat_of(THEME_A), 2, 10, 100, step=0.25)
    t.ramp(beat_of(BREAK_AT), beat_of(RISE_AT), 2, 40, 80, step=0.25)
    t.ramp(beat_of(RISE_AT), beat_of(RETURN), 2, 80, 120, step=0.25)
    t.ramp(beat_of(ENDING), beat_of(LAST), 2, 90, 20, step=0.25)


# ---------------------------------------------------------------- melody

# The hook: (beat within the 8 bars, length in beats, note).
HOOK = [
    (0.0, 1.5, "E5"), (1.5, 0.5, "D5"), (2.0, 1.0, "C5"), (3.0, 1.0, "A4"),
    (4.0, 1.5, "C5"), (5.5, 0.5, "D5"), (6.0, 2.0, "E5"),
    (8.0, 1.5, "G5"), (9.5, 0.5, "E5"), (10.0, 1.0, "D5"), (11.0, 1.0, "C5"),
    (12.0, 3.0, "D5"), (15.0, 0.5, "B4"), (15.5, 0.5, "C5"),
    (16.0, 1.5, "E5"), (17.5, 0.5, "D5"), (18.0, 1.0, "C5"), (19.0, 1.0, "A4"),
    (20.0, 1.5, "C5"), (21.5, 0.5, "D5"), (22.0, 1.0, "E5"), (23.0, 1.0, "F5"),
    (24.0, 1.0, "G5"), (25.0, 0.5, "F5"), (25.5, 0.5, "E5"), (26.0, 1.0, "D5"),
    (27.0, 1.0, "B4"),
    (28.0, 4.0, "E5"),
]

# Answers to the voice in its rests (bars 7-8 of each sung pass).
ANSWER = [(24.0, 0.5, "E5"), (24.5, 0.5, "G5"), (25.0, 1.0, "A5"),
          (26.0, 0.5, "G5"), (26.5, 0.5, "E5"), (27.0, 1.0, "D5"),
          (28.0, 1.0, "B4"), (29.0, 1.0, "D5"), (30.0, 2.0, "E5")]


def play_line(t, start_bar, line, octave=0, vel=100, vibrato=True):
    start = beat_of(start_bar)
    for b, length, name in line:
        t.note(start + b, length * 0.95, n(name) + 12 * octave, vel,
               humanize=6)
        if vibrato and length >= 2.0:
            # Vibrato grows on long notes (controller 1), then goes back.
            t.ramp(start + b + 0.5, start + b + length * 0.9, 1, 0, 100,
                   step=0.25)
            t.cc(start + b + length, 1, 0)


def write_lead(t):
    play_line(t, THEME_A, HOOK)
    play_line(t, THEME_A + 8, ANSWER, vel=92)
    play_line(t, RETURN, ANSWER, vel=92)
    play_line(t, RETURN + 8, HOOK, octave=1, vel=84)
    # The hook an octave up shares bars 53-60 with the voice: step back.
    t.cc(beat_of(RETURN + 8) - 0.5, 7, VOLUME[LEAD] * 3 // 4)
    t.cc(beat_of(ENDING) - 0.5, 7, VOLUME[LEAD])
    # The ending quotes the hook's first half, quieter, and lets it ring.
    play_line(t, ENDING, HOOK[:7], vel=80)


def write_bells(t):
    # A slow counter-melody in the break, chord tones an octave up.
    line = [(0, 2, "E5"), (2, 2, "C5"), (4, 2, "D5"), (6, 2, "B4"),
            (8, 3, "G5"), (11, 1, "E5"), (12, 4, "A5"),
            (16, 2, "E5"), (18, 2, "C5"), (20, 2, "D5"), (22, 2, "G5"),
            (24, 3, "B5"), (27, 1, "G5"), (28, 4, "E5")]
    start = beat_of(BREAK_AT)
    for b, length, name in line:
        t.note(start + b, length, n(name), 96, humanize=6)
        t.note(start + b + 0.75, 0.5, n(name) + 12, 54, humanize=4)
    # Bells on the last chord.
    for i, name in enumerate(("A5", "E5", "C5", "A4")):
        t.note(beat_of(LAST, i * 1.0), 3.0, n(name), 80 - i * 8)


def write_blips(t):
    # Sample-and-hold blips: steady sixteenths on one note in the break and
    # under the riser; the patch's random filter does the rest.
    for bar in range(BREAK_AT, RETURN):
        key = n("A5") if HARMONY[bar - 1] not in ("G6", "Em7", "G") else n("B5")
        for i in range(16):
            if i % 8 == 7:
                continue
            t.note(beat_of(bar, i * 0.25), 0.15, key,
                   90 if i % 4 == 0 else 64, humanize=8)
    for bar in range(ENDING, ENDING + 4):
        for i in range(0, 16, 2):
            t.note(beat_of(bar, i * 0.25), 0.15, n("E6"), 70, humanize=8)


def write_riser(t):
    # Noise risers of four bars into the theme and into the return.
    for bar in (THEME_A - 4, RETURN - 4):
        t.note(beat_of(bar), 4 * BEATS_PER_BAR - 0.25, n("C4"), 100)


# ---------------------------------------------------------------- voice

# One line of the song's text, "the quick brown fox jumps over the lazy
# dog", one note per "!" of the phoneme text, sung at about the pace of
# speech: a listener (or a recogniser) loses the words when each vowel is
# drawn out over beats. Timed as docs/singing.md says, from what
# `speech-sing --timing` prints for the text at the default speed: every note
# outlasts its first consonants and its vowel by 35 to 65 ms ("br4AH" needs
# 334 ms, "kwIH" 255), or its note-off would come before the reader reaches
# the "_" and be lost; the rest after it leaves the final consonants their
# time ("ks" 264 ms, "mps" 273) and 40 to 130 ms more (170 after "jumps",
# which is heard best with "over" where it is), so that the next note-on
# finds the reader waiting at its "!", but no longer: a word after a long
# silence loses its first consonant to the ear. "over" and "lazy" are
# sung legato (two notes without a gap). The last word holds.
SUNG_LINE = [
    (0.0, 0.33, "E3"),    # The
    (0.5, 0.6, "A3"),     # quick
    (1.5, 0.75, "C4"),    # brown
    (2.75, 0.56, "G3"),   # fox
    (4.0, 0.6, "A3"),     # jumps
    (5.5, 0.375, "B3"),   # o-
    (5.875, 0.4, "D4"),   # -ver
    (6.5, 0.33, "C4"),    # the
    (7.0, 0.5, "B3"),     # la-
    (7.5, 0.4, "A3"),     # -zy
    (8.25, 2.75, "A3"),   # dog
]
LEGATO_INTO = {6, 9}  # notes that start where the previous one ends
# The voice's reverb and delay sends follow controller 6 (see patches.toml):
# closed while the words are sung, since even a faint tail over the next
# word blurs it, and opened on the last held note so that it rings out.
SEND_OPEN = 64


def sing_line(t, start_bar, vel=104):
    start = beat_of(start_bar)
    # Controller 4 with value 0 restarts text 0 from its beginning: every
    # pass starts in step with the words even if an earlier one slipped.
    t.cc(start - 1.0, 4, 0)
    t.cc(start - 1.0, 6, 0)
    for i, (b, length, name) in enumerate(SUNG_LINE):
        nxt = SUNG_LINE[i + 1] if i + 1 < len(SUNG_LINE) else None
        if nxt and (i + 1) in LEGATO_INTO:
            length = nxt[0] - b
        t.note(start + b, length, n(name), vel, humanize=4)
        if length >= 2.5:
            t.ramp(start + b + 1.0, start + b + length - 0.25, 1, 0, 90,
                   step=0.25)
            t.cc(start + b + length, 1, 0)
    last_beat, last_length, _ = SUNG_LINE[-1]
    t.ramp(start + last_beat + 0.5, start + last_beat + last_length, 6, 0,
           SEND_OPEN, step=0.25)


def write_voice(t):
    sing_line(t, THEME_A + 8)
    sing_line(t, RETURN)
    sing_line(t, RETURN + 8)


# ---------------------------------------------------------------- file

def varlen(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.insert(0, 0x80 | (value & 0x7F))
        value >>= 7
    return bytes(out)


def meta(kind, data):
    return b"\xff" + bytes([kind]) + varlen(len(data)) + data


def chunk(events):
    """events: sorted list of (tick, bytes) -> an MTrk chunk."""
    body = bytearray()
    last = 0
    for tick, data in events:
        body += varlen(tick - last) + data
        last = tick
    body += varlen(0) + meta(0x2F, b"")
    return b"MTrk" + struct.pack(">I", len(body)) + bytes(body)


# The tracks carry no names: a song image holds none, so the tool would skip
# them with a warning each time it packs the song.
def tempo_track():
    events = [
        (0, meta(0x58, bytes([4, 2, 24, 8]))),
        (0, meta(0x51, TEMPO_US.to_bytes(3, "big"))),
    ]
    return chunk(events)


def channel_track(t):
    return chunk([(tick, data) for tick, _, _, data in sorted(t.events)])


def compose():
    writers = {KICK: write_kick, SNARE: write_snare, HATS: write_hats,
               BASS: write_bass, CHORDS: write_chords, PAD: write_pad,
               LEAD: write_lead, ARP: write_arp, BELL: write_bells,
               BLIPS: write_blips, RISER: write_riser, TOMS: write_toms,
               CRASH: write_crash, VOICE: write_voice}
    tracks = []
    for channel in sorted(writers):
        t = Track(channel)
        t.program(PROGRAM[channel])
        t.cc(0, 7, VOLUME[channel])
        writers[channel](t)
        tracks.append(t)
    return tracks


def main():
    tracks = compose()
    data = b"MThd" + struct.pack(">IHHH", 6, 1, len(tracks) + 1,
                                 TICKS_PER_QUARTER)
    data += tempo_track()
    for t in tracks:
        data += channel_track(t)
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lumo.mid")
    with open(path, "wb") as f:
        f.write(data)
    end = max(t.end_beat() for t in tracks)
    seconds = end * TEMPO_US / 1e6
    print(f"{path}: {len(tracks)} tracks, {BARS} bars, last event at "
          f"{seconds:.1f} s")


if __name__ == "__main__":
    main()
