"""Pairs the cases of benchmark runs into ratios and holds the ratios to the goals of bench/goals.

Cases are named <area>/<workload>/ours[/args] and <area>/<workload>/<peer>[/args]; a ratio is our
time over the peer's time, named after the peer's case. The goals file has one goal a line:

    <ratio name, shell glob allowed>  <largest allowed ratio>  [# why]

with blank lines and `#` comment lines between them. A goal whose glob matches several ratios
holds each of them; a goal that matches none fails, so a renamed or dropped case cannot pass
unnoticed.

Used by scripts/bench-compare:
    benchgoals.py ratios RESULT.json...        prints `ratio NAME: X` for every pair
    benchgoals.py filter GOALS                 prints a benchmark filter that runs every goal's cases
    benchgoals.py check GOALS RESULT.json...   prints each goal's ratios with pass or FAIL; exit 1 on a miss
Each result file of `check` is one process: its ratio is our median over the peer's median when it
ran repetitions, our time over the peer's otherwise, and a goal holds the median of the processes'
ratios. What lasts as long as a process (where its memory lies, which case ran first) can slow one
side of a pair in all its repetitions, so the median is taken over processes, not repetitions.
A goals file that cannot be read exits with 2 and names the line.
"""

import fnmatch
import json
import math
import os
import re
import statistics
import sys
from dataclasses import dataclass

# Nanoseconds in each time unit libbenchmark reports.
_UNIT_NANOSECONDS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


@dataclass(frozen=True)
class Goal:
    pattern: str
    limit: float
    why: str
    line: int


class GoalsError(ValueError):
    pass


def parse_goals(text):
    """The goals of a goals file's text, in file order; GoalsError names the first bad line."""
    goals = []
    seen = {}
    for number, raw in enumerate(text.splitlines(), start=1):
        body, _, why = raw.partition("#")
        fields = body.split()
        if not fields:
            continue
        if len(fields) != 2:
            raise GoalsError(f"line {number}: expected '<ratio name> <largest ratio> [# why]', got {raw.strip()!r}")
        pattern, limit_text = fields
        try:
            limit = float(limit_text)
        except ValueError:
            raise GoalsError(f"line {number}: {limit_text!r} is not a number") from None
        if not math.isfinite(limit) or limit <= 0:
            raise GoalsError(f"line {number}: the largest ratio must be a positive number, not {limit_text}")
        if pattern.count("/") < 2:
            raise GoalsError(f"line {number}: {pattern!r} is not a ratio name (<area>/<workload>/<peer>)")
        if pattern in seen:
            raise GoalsError(f"line {number}: {pattern} has a goal already on line {seen[pattern]}")
        seen[pattern] = number
        goals.append(Goal(pattern, limit, why.strip(), number))
    return goals


def case_times(entries, use_medians):
    """Real time in nanoseconds per case name. With use_medians, only the median aggregates of
    repeated runs count; otherwise only single runs do (the last run of a name wins)."""
    times = {}
    for entry in entries:
        aggregate = entry.get("run_type") == "aggregate"
        if use_medians:
            if not aggregate or entry.get("aggregate_name") != "median":
                continue
            name = entry.get("run_name", entry["name"])
        else:
            if aggregate:
                continue
            name = entry["name"]
        scale = _UNIT_NANOSECONDS.get(entry.get("time_unit", "ns"))
        if scale is None:
            raise ValueError(f"{name}: unknown time unit {entry.get('time_unit')!r}")
        times[name] = entry["real_time"] * scale
    return times


def pair_ratios(times):
    """(ratio name, our time / peer time) for every peer case with an `ours` case of the same area,
    workload and arguments, in the order the cases came."""
    ratios = []
    for name, peer_time in times.items():
        parts = name.split("/")
        if len(parts) < 3 or parts[2] == "ours":
            continue
        ours = times.get("/".join(parts[:2] + ["ours"] + parts[3:]))
        if ours is None:
            continue
        ratios.append((name, ours / peer_time if peer_time else math.inf))
    return ratios


def _glob_to_regex(glob):
    # `*` and `?` as fnmatch reads them; everything else literal. The filter only has to select a
    # superset of the cases: which ratios a goal holds is decided by fnmatch itself.
    out = []
    for char in glob:
        if char == "*":
            out.append(".*")
        elif char == "?":
            out.append(".")
        elif char.isalnum() or char in "_-/,: ":
            out.append(char)
        else:
            out.append("\\" + char)
    return "".join(out)


def benchmark_filter(goals):
    """A --benchmark_filter regular expression selecting the peer cases each goal names and the
    `ours` cases of their workloads."""
    if not goals:
        return "."
    alternatives = []
    for goal in goals:
        if any(char in goal.pattern for char in "[]"):
            return "."
        parts = goal.pattern.split("/")
        alternatives.append("^" + _glob_to_regex(goal.pattern) + "$")
        alternatives.append("^" + _glob_to_regex(parts[0]) + "/" + _glob_to_regex(parts[1]) + "/ours(/.*)?$")
    unique = list(dict.fromkeys(alternatives))
    return "|".join(unique)


def process_ratios(entries):
    """The ratios of one process's results: the medians when its cases ran repetitions."""
    repeated = any(entry.get("run_type") == "aggregate" for entry in entries)
    return pair_ratios(case_times(entries, use_medians=repeated))


def median_ratios(processes):
    """(ratio name, median ratio, the processes' ratios in order) for every ratio some process
    gave, in the order they first came."""
    samples = {}
    for ratios in processes:
        for name, ratio in ratios:
            samples.setdefault(name, []).append(ratio)
    return [(name, statistics.median(values), tuple(values)) for name, values in samples.items()]


@dataclass(frozen=True)
class Verdict:
    goal: Goal
    name: str  # the ratio held to the goal; empty when no ratio matched it
    ratio: float
    samples: tuple = ()  # the ratio of each process the median was taken over

    @property
    def passed(self):
        return bool(self.name) and self.ratio <= self.goal.limit


def check(goals, ratios):
    """One verdict per goal and ratio it matches, in goal order; a goal matching nothing gives one
    failing verdict without a name. A ratio is (name, value) or (name, median, samples)."""
    verdicts = []
    for goal in goals:
        matched = [ratio for ratio in ratios if fnmatch.fnmatchcase(ratio[0], goal.pattern)]
        if not matched:
            verdicts.append(Verdict(goal, "", math.nan))
        for name, ratio, *samples in matched:
            verdicts.append(Verdict(goal, name, ratio, samples[0] if samples else ()))
    return verdicts


def describe(verdict):
    goal = verdict.goal
    if not verdict.name:
        return f"FAIL {goal.pattern}: no benchmark gives this ratio (goal <= {goal.limit:g}, line {goal.line})"
    state = "pass" if verdict.passed else "FAIL"
    line = f"{state} {verdict.name}: {verdict.ratio:.3f} (goal <= {goal.limit:g})"
    if len(verdict.samples) > 1:
        line += f", median of {len(verdict.samples)} processes: " + " ".join(f"{r:.3f}" for r in verdict.samples)
    return line


def _load_file(path):
    # A binary with no case matching the filter leaves an empty file.
    try:
        with open(path) as f:
            return json.load(f).get("benchmarks", [])
    except ValueError:
        return []


def _load_entries(paths):
    return [entry for path in paths for entry in _load_file(path)]


def _read_goals(path):
    with open(path) as f:
        return parse_goals(f.read())


def main(argv):
    if len(argv) < 2 or argv[0] not in ("ratios", "filter", "check"):
        print(__doc__, file=sys.stderr)
        return 2
    command, rest = argv[0], argv[1:]
    try:
        if command == "ratios":
            for path in rest:
                # result.<binary>.<process>
                print(f"# {os.path.basename(path).split('.')[1]}")
            for name, ratio in pair_ratios(case_times(_load_entries(rest), use_medians=False)):
                print(f"ratio {name}: {ratio:.3f}")
            return 0
        goals = _read_goals(rest[0])
    except (OSError, GoalsError) as error:
        print(f"benchgoals: {rest[0]}: {error}", file=sys.stderr)
        return 2
    if command == "filter":
        print(benchmark_filter(goals))
        return 0
    verdicts = check(goals, median_ratios(process_ratios(_load_file(path)) for path in rest[1:]))
    for verdict in verdicts:
        print(describe(verdict))
    missed = [verdict for verdict in verdicts if not verdict.passed]
    print(f"{len(verdicts) - len(missed)} of {len(verdicts)} ratios meet their goals")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
