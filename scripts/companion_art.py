#!/usr/bin/env python3
"""Draws the companion's sprite sheets as SVG and writes their manifest.

The character (a small round fox with a teal scarf) is drawn here from plain
shapes; run this script again after changing it:

    python3 scripts/companion_art.py resources/Companion
"""
import argparse
import json
import math
import os

W, H = 96, 128          # one frame, in pixels
COLUMNS = 8
SCALE = 1.6             # 128 px * 1.6 = 204.8 of the view's 256 units

INK = "#3a2618"
FUR = "#f08a3c"
FUR_DARK = "#d0692a"
CREAM = "#fff1dc"
SCARF = "#1f9e98"
SCARF_DARK = "#16746f"
CHEEK = "#f7a7a0"
EYE_WHITE = "#ffffff"

STROKE = 'stroke="%s" stroke-width="2.4" stroke-linejoin="round" stroke-linecap="round"' % INK

FACINGS = ["front", "left", "back", "right", "frontLeft", "backLeft", "backRight", "frontRight"]


def look(facing):
    """Horizontal shift of the face: negative looks to the viewer's left."""
    return {"front": 0, "back": 0, "left": -11, "right": 11,
            "frontLeft": -6, "frontRight": 6, "backLeft": -6, "backRight": 6}[facing]


def away(facing):
    return facing in ("back", "backLeft", "backRight")


def ellipse(cx, cy, rx, ry, fill, stroke=True, extra=""):
    s = STROKE if stroke else 'stroke="none"'
    return '<ellipse cx="%.2f" cy="%.2f" rx="%.2f" ry="%.2f" fill="%s" %s %s/>' % (cx, cy, rx, ry, fill, s, extra)


def path(d, fill="none", stroke=True, width=None):
    s = STROKE if stroke else 'stroke="none"'
    if width:
        s = s.replace('stroke-width="2.4"', 'stroke-width="%.1f"' % width)
    return '<path d="%s" fill="%s" %s/>' % (d, fill, s)


def ear(x, y, lean, tip_dx, inner=True):
    """An ear whose base is centred at (x, y)."""
    left, right = x - 9, x + 9
    tip = (x + tip_dx, y - 24 + abs(lean))
    out = path("M%.1f %.1f Q%.1f %.1f %.1f %.1f Q%.1f %.1f %.1f %.1f Z" % (
        left, y, left + 1, y - 12, tip[0], tip[1], right - 1, y - 12, right, y), FUR)
    if inner:
        out += path("M%.1f %.1f Q%.1f %.1f %.1f %.1f Q%.1f %.1f %.1f %.1f Z" % (
            left + 4, y - 1, left + 5, y - 9, tip[0], tip[1] + 8, right - 5, y - 9, right - 4, y - 1),
            CREAM, stroke=False)
    return out


def eyes(cx, cy, shift, state, facing):
    out = ""
    spread = 10 if abs(shift) < 8 else 8
    positions = [cx + shift - spread, cx + shift + spread]
    for index, ex in enumerate(positions):
        far = (shift < -4 and index == 1) or (shift > 4 and index == 0)
        rx = 4.2 if far and abs(shift) > 8 else 5.2
        if state == "open":
            out += ellipse(ex, cy, rx, 6.4, EYE_WHITE, extra="")
            px = ex + (1.6 if shift > 0 else -1.6 if shift < 0 else 0)
            out += ellipse(px, cy + 1, rx * 0.62, 4.2, INK, stroke=False)
            out += ellipse(px - 1.2, cy - 1.2, 1.2, 1.3, EYE_WHITE, stroke=False)
        elif state == "blink":
            out += path("M%.1f %.1f Q%.1f %.1f %.1f %.1f" % (ex - rx, cy + 1, ex, cy + 3.5, ex + rx, cy + 1))
        elif state == "happy":
            out += path("M%.1f %.1f Q%.1f %.1f %.1f %.1f" % (ex - rx, cy + 2, ex, cy - 4, ex + rx, cy + 2))
        elif state == "sleep":
            out += path("M%.1f %.1f Q%.1f %.1f %.1f %.1f" % (ex - rx, cy + 2, ex, cy + 5, ex + rx, cy + 2))
        elif state == "wide":
            out += ellipse(ex, cy, rx + 0.8, 7.4, EYE_WHITE)
            out += ellipse(ex, cy, 2.4, 2.6, INK, stroke=False)
    return out


def mouth(cx, cy, shift, state):
    mx = cx + shift * 1.1
    nose = ellipse(mx, cy - 3, 2.6, 1.9, INK, stroke=False)
    if state in ("happy", "smile"):
        return nose + path("M%.1f %.1f Q%.1f %.1f %.1f %.1f Q%.1f %.1f %.1f %.1f" % (
            mx - 5, cy, mx - 2.5, cy + 4, mx, cy + 1, mx + 2.5, cy + 4, mx + 5, cy), width=2)
    if state == "open":
        return nose + ellipse(mx, cy + 2.5, 2.6, 2.8, "#8c2f2a", extra="")
    if state == "sleep":
        return nose + path("M%.1f %.1f Q%.1f %.1f %.1f %.1f" % (mx - 3, cy + 1, mx, cy + 2.5, mx + 3, cy + 1), width=1.8)
    return nose + path("M%.1f %.1f Q%.1f %.1f %.1f %.1f" % (mx - 3.5, cy + 1, mx, cy + 3, mx + 3.5, cy + 1), width=2)


def tail(cx, base_y, side, wag):
    """A bushy tail on `side` (-1 left, 1 right) of the body."""
    x0 = cx + side * 20
    tip_x = cx + side * (33 + wag * 0.6)
    tip_y = base_y - 30 - abs(wag) * 0.5
    body = path("M%.1f %.1f C%.1f %.1f %.1f %.1f %.1f %.1f C%.1f %.1f %.1f %.1f %.1f %.1f Z" % (
        x0, base_y, x0 + side * 22, base_y + 2, tip_x + side * 4, tip_y + 18, tip_x, tip_y,
        tip_x - side * 16, tip_y + 8, x0 + side * 6, base_y - 18, x0, base_y - 10), FUR)
    tip = path("M%.1f %.1f C%.1f %.1f %.1f %.1f %.1f %.1f Z" % (
        tip_x, tip_y, tip_x - side * 2, tip_y + 8, tip_x - side * 10, tip_y + 9, tip_x - side * 12, tip_y + 5),
        CREAM, stroke=False)
    return body + tip


def feet(cx, ground, phase, spread=11, lift=0):
    """Two feet; `phase` 0..3 alternates which one is lifted."""
    offsets = [(0, 0), (-3, -4), (0, 0), (3, -4)][phase % 4]
    left_y = ground + (offsets[1] if phase % 4 == 1 else 0) - lift
    right_y = ground + (offsets[1] if phase % 4 == 3 else 0) - lift
    return (ellipse(cx - spread, left_y, 8, 4.6, FUR_DARK) + ellipse(cx + spread, right_y, 8, 4.6, FUR_DARK))


def arm(x, y, angle, length=13):
    """An arm from (x, y) pointing at `angle` degrees (0 = down, 90 = sideways)."""
    rad = math.radians(angle)
    hx, hy = x + math.sin(rad) * length, y + math.cos(rad) * length
    return (path("M%.1f %.1f L%.1f %.1f" % (x, y, hx, hy), width=9).replace(INK, FUR_DARK, 1) +
            ellipse(hx, hy, 4.6, 4.6, FUR))


def character(facing="front", bob=0.0, phase=0, eye="open", mouth_state="plain", sx=1.0, sy=1.0,
              wave=None, tail_wag=0, ear_twitch=0, arms_up=None, lift=0, extras=""):
    """One frame of the character, drawn around the frame's centre."""
    cx = W / 2
    ground = 121
    shift = look(facing)
    body_cy = 88 + bob - lift
    rx, ry = 28 * sx, 30 * sy
    parts = []
    # The tail shows behind the body unless the character faces us squarely.
    tail_side = -1 if shift > 0 else 1
    if facing != "front":
        parts.append(tail(cx, body_cy + 12, tail_side if not away(facing) else (1 if shift >= 0 else -1), tail_wag))
    parts.append(feet(cx, ground, phase, lift=lift))
    # Ears sit on the head, leaning with the facing.
    head_y = body_cy - ry + 10
    parts.append(ear(cx - 13 + shift * 0.4, head_y, 0, -4 + ear_twitch))
    parts.append(ear(cx + 13 + shift * 0.4, head_y, ear_twitch, 4, inner=not away(facing)))
    parts.append(ellipse(cx, body_cy, rx, ry, FUR))
    if not away(facing):
        parts.append(ellipse(cx + shift * 0.8, body_cy + 10, rx * 0.62, ry * 0.6, CREAM, stroke=False))
        parts.append(ellipse(cx + shift * 0.8 - 15 * (0.6 if abs(shift) > 8 else 1), body_cy - 6, 4.2, 2.6, CHEEK,
                             stroke=False))
        parts.append(ellipse(cx + shift * 0.8 + 15 * (0.6 if abs(shift) > 8 else 1), body_cy - 6, 4.2, 2.6, CHEEK,
                             stroke=False))
        parts.append(eyes(cx, body_cy - 13, shift, eye, facing))
        parts.append(mouth(cx, body_cy - 2, shift, mouth_state))
    else:
        parts.append(path("M%.1f %.1f Q%.1f %.1f %.1f %.1f" % (cx - 8, body_cy - 20, cx, body_cy - 23, cx + 8,
                                                             body_cy - 20), stroke=True, width=1.6))
    # The scarf wraps the neck; its loose end hangs on the far side.
    scarf_y = body_cy + 2
    parts.append(path("M%.1f %.1f Q%.1f %.1f %.1f %.1f L%.1f %.1f Q%.1f %.1f %.1f %.1f Z" % (
        cx - rx + 3, scarf_y - 3, cx, scarf_y + 6, cx + rx - 3, scarf_y - 3, cx + rx - 4, scarf_y + 4,
        cx, scarf_y + 13, cx - rx + 4, scarf_y + 4), SCARF))
    end_x = cx + (-10 if shift > 0 else 10) if not away(facing) else cx
    parts.append(path("M%.1f %.1f L%.1f %.1f L%.1f %.1f L%.1f %.1f Z" % (
        end_x - 4, scarf_y + 8, end_x + 4, scarf_y + 8, end_x + 6, scarf_y + 22, end_x - 3, scarf_y + 20),
        SCARF_DARK))
    if arms_up is not None:
        # Reaching up: the arms go over the body.
        parts.append(arm(cx - rx + 8, body_cy - 10, 160 + arms_up, 18))
        parts.append(arm(cx + rx - 8, body_cy - 10, -160 + arms_up, 18))
    if wave is not None:
        parts.append(arm(cx + rx - 6, body_cy - 6, 180 - wave, 20))
        parts.append(arm(cx - rx + 5, body_cy + 4, 25, 10))
    elif arms_up is None:
        parts.append(arm(cx - rx + 5, body_cy + 4, 20, 10))
        parts.append(arm(cx + rx - 5, body_cy + 4, -20, 10))
    parts.append(extras)
    group = "".join(parts)
    return group


def zs(count):
    """Sleep letters drawn as strokes (no font)."""
    out = ""
    for index in range(count):
        size = 6 + index * 2.5
        x, y = 64 + index * 9, 40 - index * 11
        letter = "M%.1f %.1f L%.1f %.1f L%.1f %.1f L%.1f %.1f" % (x, y, x + size, y, x, y + size, x + size, y + size)
        # A light halo keeps the letters readable on a dark desktop.
        out += path(letter, width=4.4).replace(INK, CREAM, 1)
        out += path(letter, width=2.2)
    return out


def idle_block(facing):
    if away(facing):
        return [character(facing),
                character(facing, ear_twitch=5),
                character(facing, tail_wag=8),
                character(facing, tail_wag=-6, bob=1)]
    return [character(facing),
            character(facing, bob=-1, mouth_state="smile"),
            character(facing, eye="blink"),
            character(facing, eye="happy", mouth_state="happy", bob=0.5)]


def walk_block(facing):
    return [character(facing, phase=p, bob=[0, -2, 0, -2][p], tail_wag=[0, 4, 0, -4][p]) for p in range(4)]


def climb_frames():
    return [character("back", phase=p, arms_up=[10, -10, 10, -10][p], bob=[0, -2, -1, -3][p], sy=1.04)
            for p in range(4)]


def hop_frames():
    return [character("frontRight", sx=1.1, sy=0.86, bob=4, eye="happy", mouth_state="happy"),
            character("frontRight", sx=0.94, sy=1.08, lift=4, mouth_state="open"),
            character("frontRight", lift=8, eye="happy", mouth_state="happy", arms_up=0),
            character("frontRight", sx=1.08, sy=0.9, bob=3)]


def wave_frames():
    return [character("frontRight", wave=a, mouth_state=m, eye=e)
            for a, m, e in ((35, "smile", "open"), (20, "happy", "happy"), (50, "happy", "happy"),
                            (70, "open", "open"))]


def sleep_frames():
    return [character("frontRight", eye="sleep", mouth_state="sleep", sy=s, bob=b, extras=zs(n))
            for s, b, n in ((0.92, 4, 1), (0.9, 5, 2), (0.93, 4, 3), (0.9, 5, 2))]


def expression_frames():
    frames = []
    for eye, mouth_state in (("happy", "happy"), ("wide", "open"), ("blink", "plain"), ("open", "smile")):
        for facing in ("front", "frontLeft", "frontRight", "front"):
            frames.append(character(facing, eye=eye, mouth_state=mouth_state))
    return frames + wave_frames() + sleep_frames()


def mirrored(group):
    return '<g transform="translate(%d 0) scale(-1 1)">%s</g>' % (W, group)


def sheet(frames):
    rows = (len(frames) + COLUMNS - 1) // COLUMNS
    width, height = COLUMNS * W, rows * H
    cells, boxes = [], []
    for index, frame in enumerate(frames):
        x, y = (index % COLUMNS) * W, (index // COLUMNS) * H
        # Qt's SVG renderer has no clipping: each frame keeps inside its box.
        cells.append('<g transform="translate(%d %d)">%s</g>' % (x, y, frame))
        boxes.append([x, y, W, H])
    svg = ('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">%s</svg>\n'
           % (width, height, width, height, "".join(cells)))
    return svg, width, height, boxes


def right_facing(facing, draw):
    """Right-looking facings are the left ones mirrored, so both sides match."""
    mirror = {"right": "left", "frontRight": "frontLeft", "backRight": "backLeft"}
    if facing in mirror:
        return [mirrored(frame) for frame in draw(mirror[facing])]
    return draw(facing)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    cardinal = sum((right_facing(f, idle_block) for f in FACINGS[:4]), [])
    diagonal = sum((right_facing(f, idle_block) for f in FACINGS[4:]), [])
    directions = (walk_block("front") + walk_block("left") + walk_block("back") +
                  [mirrored(frame) for frame in walk_block("left")] + climb_frames() + hop_frames())
    sheets = {"idleCardinal": cardinal, "idleDiagonal": diagonal, "directions": directions,
              "expressions": expression_frames()}
    manifest = {}
    for name, frames in sheets.items():
        svg, width, height, boxes = sheet(frames)
        with open(os.path.join(folder, name + ".svg"), "w") as handle:
            handle.write(svg)
        manifest[name] = {"file": name + ".svg", "width": width, "height": height, "boxes": boxes, "scale": SCALE}
    with open(os.path.join(folder, "manifest.json"), "w") as handle:
        json.dump(manifest, handle, indent=1, sort_keys=True)
        handle.write("\n")


def arguments(argv=None):
    parser = argparse.ArgumentParser(
        description="Draws the companion's sprite sheets as SVG and writes their manifest.")
    parser.add_argument("folder", nargs="?", default="resources/Companion",
                        help="where the sheets and manifest.json go (default: %(default)s)")
    return parser.parse_args(argv)


if __name__ == "__main__":
    main(arguments().folder)
