"""A strict reader of the Prometheus text exposition format (0.0.4), as a
scraper reads it: every sample of a family after its TYPE, names and labels
by the format's grammar, no series twice, counters ending in _total, and
histograms whose buckets are cumulative, ordered by le, end in +Inf and
agree with _count. Prints the samples as JSON: {"name{labels}": value}.

    python3 prometheus_text.py < metrics.prom
"""
import json
import math
import re
import sys

NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL = r'[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*"'
SAMPLE = re.compile(rf"^({NAME})(?:\{{((?:{LABEL})(?:,{LABEL})*)?\}})? (\S+)(?: (-?\d+))?$")
TYPES = {"counter", "gauge", "histogram", "summary", "untyped"}


def fail(line_number, message):
    sys.exit(f"line {line_number}: {message}")


def parse(text):
    if text and not text.endswith("\n"):
        fail(0, "the text does not end with a newline")
    types, helps, samples, order = {}, set(), {}, []
    for number, line in enumerate(text.split("\n")[:-1], 1):
        if line.startswith("#"):
            parts = line.split(" ", 3)
            if len(parts) >= 3 and parts[1] in ("HELP", "TYPE"):
                if not re.fullmatch(NAME, parts[2]):
                    fail(number, f"bad metric name {parts[2]!r}")
                if parts[1] == "TYPE":
                    if parts[2] in types or len(parts) != 4 or parts[3] not in TYPES:
                        fail(number, f"bad or repeated TYPE line: {line!r}")
                    if any(s[0] == parts[2] or s[0].startswith(parts[2] + "_") for s in order):
                        fail(number, f"TYPE of {parts[2]} after its samples")
                    types[parts[2]] = parts[3]
                else:
                    if parts[2] in helps or len(parts) != 4:
                        fail(number, f"bad or repeated HELP line: {line!r}")
                    helps.add(parts[2])
            continue
        match = SAMPLE.match(line)
        if not match:
            fail(number, f"not a sample line: {line!r}")
        name, labels, value = match.group(1), match.group(2) or "", match.group(3)
        try:
            number_value = float(value)
        except ValueError:
            fail(number, f"bad value {value!r}")
        family = name
        for suffix in ("_bucket", "_sum", "_count"):
            if name.endswith(suffix) and types.get(name[: -len(suffix)]) == "histogram":
                family = name[: -len(suffix)]
        if family not in types:
            fail(number, f"sample {name} has no TYPE before it")
        if types[family] == "counter" and not name.endswith("_total"):
            fail(number, f"counter {name} does not end in _total")
        names = [l.split("=", 1)[0] for l in re.findall(LABEL, labels)]
        if len(names) != len(set(names)):
            fail(number, f"a label named twice: {line!r}")
        key = f"{name}{{{labels}}}"
        if key in samples:
            fail(number, f"series {key} twice")
        samples[key] = number_value
        order.append((name, labels, number_value))
    for family, kind in types.items():
        if kind != "histogram":
            continue
        series = {}
        for name, labels, value in order:
            if name == family + "_bucket":
                le = re.search(r'le="([^"]*)"', labels).group(1)
                rest = re.sub(r',?le="[^"]*"', "", labels)
                series.setdefault(rest, []).append((math.inf if le == "+Inf" else float(le), value))
        for rest, buckets in series.items():
            bounds = [b for b, _ in buckets]
            counts = [c for _, c in buckets]
            if bounds != sorted(bounds) or bounds[-1] != math.inf:
                fail(0, f"{family}{{{rest}}}: buckets not ordered or without +Inf")
            if counts != sorted(counts):
                fail(0, f"{family}{{{rest}}}: buckets not cumulative")
            if samples.get(f"{family}_count{{{rest}}}") != counts[-1]:
                fail(0, f"{family}{{{rest}}}: _count is not the +Inf bucket")
            if f"{family}_sum{{{rest}}}" not in samples:
                fail(0, f"{family}{{{rest}}}: no _sum")
    return samples


if __name__ == "__main__":
    print(json.dumps(parse(sys.stdin.read())))
