"""The week grid's geometry computed from its rules, independently of the C++ code.

Input (stdin, JSON): {"zone", "now" (seconds since 1970), "width", "height", "pad", "nowImage": [w, h],
"classes": [[weekday 0=Sunday, "HH:MM", "HH:MM"], ...], "headerWidths": [width of each short name]}
Output: one line per fact, "frame i x y w h lines", "now x y w h", "header i x".
"""
import json
import math
import sys
from datetime import datetime, timezone
from zoneinfo import ZoneInfo

spec = json.load(sys.stdin)
zone = ZoneInfo(spec['zone'])
width, height = spec['width'], spec['height']
rows, columns = 17, 7
cell_w, cell_h = width / columns, height / rows
out = []
for i, (weekday, begin, end) in enumerate(spec['classes']):
    bh, bm = map(int, begin.split(':'))
    eh, em = map(int, end.split(':'))
    begin_s = bh * 3600 + bm * 60 - 6 * 3600  # seconds after 06:00
    hours = ((eh * 3600 + em * 60) - (bh * 3600 + bm * 60)) / 3600
    column = (weekday + 6) % 7
    frame = (math.floor(cell_w * column + 1), math.floor(begin_s / 3600 * cell_h), math.floor(cell_w - 2),
             max(0, math.floor(hours * cell_h)))
    out.append('frame %d %d %d %d %d %d' % ((i,) + frame + (math.floor(2 * max(0, hours)),)))

now = datetime.fromtimestamp(spec['now'], timezone.utc).astimezone(zone)
t = now.hour * 3600 + now.minute * 60 + now.second - 6 * 3600
if t <= 0:
    t += 86400
y = t / 3600 * cell_h
column = now.isoweekday() - 1  # Monday 0 .. Sunday 6
iw, ih = spec['nowImage']
out.append('now %d %d %d %d' % (math.floor(cell_w * column + (cell_w - iw) / 2), math.floor(y - ih + 12), iw, ih))

e = 62 if spec['pad'] else 50
c = 127.5 if spec['pad'] else 90
for i, w in enumerate(spec['headerWidths']):
    out.append('header %d %d' % (i, math.floor(e + i * c + (c - w) / 2)))
print('\n'.join(out))
