"""Frames of the More screens computed from their written rules, for the geometry tests.

Reads one JSON object from standard input and prints one frame "x y w h" a line."""
import json
import math
import sys

req = json.load(sys.stdin)
out = []


def emit(x, y, w, h):
    out.append('%g %g %g %g' % (x, y, w, h))


kind = req['kind']
if kind == 'header':
    W, H = req['bounds']
    fixed = req['fixed']
    A = W - 10
    F = sum(f for f in fixed if f > 0)
    n = sum(1 for f in fixed if f <= 0)
    share = (A - F - 15) / n if n else 0
    x = 5
    for f, h in zip(fixed, req['heights']):
        w = f if f > 0 else max(0, math.floor(share))
        emit(x, math.floor((H - h) * 0.5), w, h)
        x = x + w + 5
elif kind == 'rows':
    W = req['width']
    x = T = B = 0
    prev = 0
    for b in req['blocks']:
        c = b['columns']
        il, ir = b['insets']
        gap = b['gap']
        left = x + gap if (not b['leader'] and c == prev) else il
        left = math.floor(left)
        a = W - il - ir - gap * (c - 1)
        w = max(0, math.floor(a / max(c, 1)))
        fit = b['fit'](w) if callable(b.get('fit')) else b['fit']
        h = b['height'] if b['height'] >= fit else fit
        emit(left, T, w, h)
        B = max(B, T + h)
        prev = c
        if left + w < a - 1:
            x = left + w
        else:
            x = 0
            T = B
elif kind == 'grid':
    W, count = req['width'], req['count']
    cw, ch = 76, 95
    usable = max(0, W - 10)
    n = max(1, math.floor(usable / cw))
    rows = -(-count // n)
    emit(5, 28, usable, ch * rows)
    s = (usable - cw * n) / (n - 1) if n > 1 else 0
    for k in range(count):
        emit(math.floor((s + cw) * (k % n)), ch * (k // n), cw, ch)
    out.append('height %g' % (ch * rows + 36))
elif kind == 'honored':
    W, style, count = req['width'], req['style'], req['count']
    for i in range(count):
        if style == 2:
            half = math.ceil(W / 2)
            emit(half if i % 2 else 0, (math.ceil((i + 1) / 2) - 1) * 110, half, 110)
        else:
            emit(0, 65 * i, W, 65)
    installed = req['installed']
    collected = req['collected']
    title = 50 if style == 2 else 30
    honored = 120 if collected else (110 * math.ceil(count / 2) if style == 2 else 65 * count)
    mine = (160 if style == 2 else 110) if installed else 0
    view = 0 if (count == 0 and not collected) else honored + mine + title
    out.append('heights %g %g %g %g' % (title, honored, mine, view))
print('\n'.join(out))
