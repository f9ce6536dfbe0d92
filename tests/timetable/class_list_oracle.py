# The class list as a reader of the classes' dates expects it: each class's week status from the
# days it actually meets on (from its start, every `repeat` + 1 weeks, up to its end), then the rows of
# each weekday from Monday to Sunday. Reads JSON on stdin; prints "section|name|status|times".
import json
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

spec = json.load(sys.stdin)
tz = ZoneInfo(spec["zone"])
REFERENCE = datetime(2001, 1, 1, tzinfo=timezone.utc)
now = (REFERENCE + timedelta(seconds=spec["now"])).astimezone(tz)


def local(seconds):
    return (REFERENCE + timedelta(seconds=seconds)).astimezone(tz)


def monday(day):
    return day - timedelta(days=day.weekday())


def status(c):
    # weekday: 0 Sunday .. 6 Saturday; Python's weekday(): 0 Monday .. 6 Sunday.
    offset = (c["weekday"] - 1) % 7
    this_week = monday(now.date()) + timedelta(days=offset)
    start = local(c["start"]).date() if c["start"] is not None else None
    end = local(c["end"]).date() if c["end"] is not None else None
    found = None
    if start is None:
        if end is None or this_week <= end:
            found = this_week
    else:
        day = monday(start) + timedelta(days=offset)
        while end is None or day <= end:
            if day >= start and day >= this_week:
                found = day
                break
            day += timedelta(weeks=c["repeat"] + 1)
    return (found - this_week).days // 7 if found else -1


def text(s):
    return {0: "", 1: "Next week", -1: "Finished"}.get(s, "In %d weeks" % s)


rows = []
for c in spec["classes"]:
    rows.append((c, status(c)))

sections = [[] for _ in range(7)]
for c, s in rows:
    sections[(c["weekday"] + 6) % 7].append((c, s))

for index, day in enumerate(sections):
    upcoming = sorted([r for r in day if r[1] != -1], key=lambda r: (r[1], r[0]["begin"]))
    finished = sorted([r for r in day if r[1] == -1], key=lambda r: r[0]["begin"])
    for c, s in upcoming + finished:
        print("%d|%s|%s|%s - %s" % (index, c["name"], text(s), c["begin"], c["end_time"]))
