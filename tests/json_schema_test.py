#!/usr/bin/python3
"""json_schema_test.py VESK SCHEMA FAULTY_DIR: every form of vesk --json, line by line, against the schema
(docs/vesk-output.schema.json) with Debian's python3-jsonschema; lines of the same kind have the
same keys in every form; and the schema itself refuses a line with a key missing or added."""
import json
import os
import struct
import subprocess
import sys
import tempfile
import zlib

import jsonschema

vesk, schema_path, faulty_dir = sys.argv[1], sys.argv[2], sys.argv[3]
with open(schema_path) as f:
    schema = json.load(f)
validator_class = jsonschema.validators.validator_for(schema)
validator_class.check_schema(schema)
validator = validator_class(schema)
failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, file=sys.stderr)


def png(path, width, height, pixel):
    """An RGB PNG of width x height, pixel(x, y) giving each (r, g, b)."""
    rows = b"".join(
        b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2,
                                                                  0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def red_corner(x, y):
    return (255, 0, 0) if x < 2 and y < 2 else (90, 90, 90)


tmp = tempfile.mkdtemp()
os.chdir(tmp)
os.environ["VESK_HOME"] = os.path.join(tmp, "home")
png("a.png", 8, 8, red_corner)  # 4 of 64 unsafe
png("b.png", 8, 8, lambda x, y: (90, 90, 90))  # safe
os.mkdir("out")
# Six frames, 4 of their 64 pixels unsafe in every other one; bare, and as a lossless video.
frames = b"".join(
    bytes(c for y in range(8) for x in range(8) for c in (red_corner(x, y) if i % 2 else
                                                        (90, 90, 90))) for i in range(6))
with open("clip.rgb", "wb") as f:
    f.write(frames)
subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "rawvideo",
                "-pix_fmt", "rgb24", "-s", "8x8", "-r", "25", "-i", "clip.rgb", "-c:v", "ffv1",
                "clip.mkv"], check=True)
# Five frames of super-white luma (254), within the composite limits: they fail --levels alone.
subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                "-i", "color=c=white:s=8x8:r=25", "-frames:v", "5", "-vf", "lutyuv=y=254",
                "-pix_fmt", "yuv420p", "-c:v", "ffv1", "white.mkv"], check=True)

# Every form the command prints: its arguments, its exit status, and the types of its lines in
# order ("result*" for one or more results).
FORMS = [
    ("single check", "check a.png", 1, ["result"]),
    ("single check that passes", "check b.png", 0, ["result"]),
    ("single check, mask", "check a.png --mask m.png --tolerance 10", 0, ["result"]),
    ("single check, limits", "check a.png --composite-limit 100 --chroma-limit 40", 1, ["result"]),
    ("single run", "run a.png -o fixed.png", 1, ["result"]),
    ("single run in place", "run a.png -o fixed.png --in-place --action blacken", 0, ["result"]),
    ("single run, mask", "run a.png -o fixed.png --mask layer.png", 1, ["result"]),
    ("single run, strict", "run a.png -o fixed.png --strict --composite-limit 100", 0,
     ["result"]),
    ("batch check", "check a.png b.png", 1, ["result", "result", "summary"]),
    ("batch check, strict", "check a.png b.png --chroma-limit 40 --standard pal", 1,
     ["result", "result", "summary"]),
    ("batch check, missing input", "check a.png missing.png", 2, ["result", "error", "summary"]),
    ("batch run", "run a.png b.png -o out", 1, ["result", "result", "summary"]),
    ("batch run, missing input", "run a.png missing.png -o out", 2,
     ["result", "error", "summary"]),
    ("batch of one", "check --from list.txt", 1, ["result", "summary"]),
    # Frames 1, 3 and 5 fail: an event each, after the frames.
    ("video check", "check clip.mkv", 1, ["result"] * 6 + ["event"] * 3 + ["summary"]),
    ("video check, events joined", "check clip.mkv --event-gap 1", 1,
     ["result"] * 6 + ["event", "summary"]),
    ("video check, strict", "check clip.mkv --composite-limit 100 --frames 1:3", 1,
     ["result"] * 2 + ["event", "summary"]),
    ("video check, levels", "check white.mkv --levels", 1,
     ["result"] * 5 + ["event", "summary"]),
    ("video check, levels of RGB frames", "check clip.mkv --levels", 1,
     ["result"] * 6 + ["event"] * 3 + ["summary"]),
    ("single check, levels", "check a.png --levels", 1, ["result"]),
    ("batch check, levels", "check a.png b.png --levels", 1, ["result", "result", "summary"]),
    ("video run", "run clip.mkv -o fixed.mkv", 1, ["result"] * 6 + ["event"] * 3 + ["summary"]),
    ("bare frames check", "check clip.rgb --raw 8x8", 1,
     ["result"] * 6 + ["event"] * 3 + ["summary"]),
    ("bare frames at 30000/1001", "check clip.rgb --raw 8x8 --rate 30000/1001", 1,
     ["result"] * 6 + ["event"] * 3 + ["summary"]),
    ("bare frames run", "run clip.rgb --raw 8x8 -o fixed.mkv", 1,
     ["result"] * 6 + ["event"] * 3 + ["summary"]),
    ("missing file", "check missing.png", 2, ["error"]),
    ("missing file, run", "run missing.png -o x.png", 2, ["error"]),
    ("bad option value", "check a.png --tolerance x", 2, ["error"]),
    ("bad standard", "run a.png -o x.png --standard secam", 2, ["error"]),
    ("refused batch", "check a.png b.png --mask m.png", 2, ["error"]),
    ("no frame in range", "check clip.mkv --frames 9:", 2, ["error"]),
    ("procedures", "procedures", 0, ["procedure"] * 3),
    # A plug-in that crashes: the work could not be done, in a run as in a check.
    ("crashing run", "CRASH run a.png -o fixed.png", 2, ["error"]),
    ("crashing batch run", "CRASH run a.png b.png -o out", 2, ["error", "error", "summary"]),
    ("crashing video check", "CRASH check clip.mkv --frames :2", 2, ["error", "error", "summary"]),
]
CRASH = {"VESK_PLUGIN_PATH": faulty_dir, "VESK_FAULT": "crash"}
with open("list.txt", "w") as f:
    f.write("a.png\n")

seen = {}  # (type, command, form of input) -> the keys of its lines, and the form
for name, args, status, types in FORMS:
    for stale in ("fixed.png", "fixed.mkv", "m.png", "layer.png"):
        if os.path.exists(stale):
            os.remove(stale)
    for stale in os.listdir("out"):
        os.remove(os.path.join("out", stale))
    words = args.split()
    env = dict(os.environ, **CRASH) if words[0] == "CRASH" else None
    words = words[1:] if env else words
    quiet = [] if args == "procedures" else ["-q"]
    p = subprocess.run([vesk] + words + ["--json"] + quiet, capture_output=True, text=True,
                       env=env)
    if p.returncode != status:
        fail(f"{name}: exit status {p.returncode}, not {status}\n{p.stderr}")
    lines = p.stdout.splitlines()
    objects = []
    for text in lines:
        try:
            objects.append(json.loads(text))
        except ValueError as e:
            fail(f"{name}: a line that is not JSON ({e}): {text!r}")
    if [o.get("type") for o in objects] != types:
        fail(f"{name}: lines of types {[o.get('type') for o in objects]}, not {types}")
    for o in objects:
        for e in validator.iter_errors(o):
            fail(f"{name}: {e.message} at {list(e.absolute_path)}\n{json.dumps(o)}")
        # Times to the microsecond, never as binary fractions print them.
        for t in (o.get("time"), (o.get("worst") or {}).get("time"), o.get("seconds")):
            if t is not None and repr(t) != repr(round(t, 6)):
                fail(f"{name}: a time of {t!r}")
        # A check measures the peaks of what it found unsafe, and of nothing else.
        if o.get("type") == "result" and o.get("command") == "check" and env is None:
            measured = o["composite_peak_ire"] is not None
            if measured != (o["unsafe_pixels"] > 0) or measured != (o["chroma_peak_ire"] is not None):
                fail(f"{name}: peaks {o['composite_peak_ire']}/{o['chroma_peak_ire']} of "
                     f"{o['unsafe_pixels']} unsafe pixels")
        # An event that fails the composite check has its peaks; one that fails only the
        # levels (--levels) may have none.
        if (o.get("type") == "event" and o.get("command") == "check" and env is None and
                "composite" in o["failed_checks"]):
            if o["composite_peak_ire"] is None or o["chroma_peak_ire"] is None:
                fail(f"{name}: an event without its peaks")
        if o.get("type") in ("result", "summary"):
            where = "frame" if "frame" in o or o.get("colour") else "image"
            key = (o["type"], o["command"], where)
            keys = sorted(set(o) - {"frame", "time", "timecode"})
            if key in seen and seen[key][0] != keys:
                fail(f"{name}: {key} lines with the keys {keys}, but {seen[key][1]} gives "
                     f"{seen[key][0]}")
            seen.setdefault(key, (keys, name))
        elif o.get("type") == "error":
            keys = sorted(set(o) - {"frame", "time", "timecode"})
            if ("error",) in seen and seen[("error",)][0] != keys:
                fail(f"{name}: error lines with the keys {keys}, not {seen[('error',)][0]}")
            seen.setdefault(("error",), (keys, name))

# An image's line and a frame's have the same keys but the frame's own (frame, time, timecode);
# a batch's summary and a video's the same.
for kind in ("result", "summary"):
    for command in ("check", "run"):
        image, frame = seen.get((kind, command, "image")), seen.get((kind, command, "frame"))
        if image is None or frame is None:
            fail(f"no {command} {kind} of an image or of a frame among the forms")
        elif image[0] != frame[0]:
            fail(f"{command} {kind}: {image[1]} gives {image[0]}, {frame[1]} {frame[0]}")

# The schema refuses a line with a key missing or one more, whatever line it is.
p = subprocess.run([vesk, "check", "a.png", "b.png", "--json", "-q"], capture_output=True,
                   text=True)
for line in p.stdout.splitlines():
    good = json.loads(line)
    for k in good:
        if validator.is_valid({j: v for j, v in good.items() if j != k}):
            fail(f"a {good['type']} line without {k} passes the schema")
    if validator.is_valid(dict(good, extra=1)):
        fail(f"a {good['type']} line with another key passes the schema")
    if validator.is_valid(dict(good, schema="vesk/0")):
        fail(f"a {good['type']} line of another schema passes the schema")
good = json.loads(p.stdout.splitlines()[0])
if validator.is_valid(dict(good, changed_pixels=0)):
    fail("a check's line with changed_pixels passes the schema")

print(f"{len(FORMS)} forms checked, {len(failures)} failures")
sys.exit(1 if failures else 0)
