"""The blocks of the More page as its rules build them from a honored-info file.

Arguments: the feed file, the installed schemes (comma separated, without "://"), "all" or "honored"
(the honor-all-apps setting). Prints one block a line: its kind and what it shows."""
import json
import sys

info = json.load(open(sys.argv[1]))
installed = set(s for s in sys.argv[2].split(',') if s)
honor_all = sys.argv[3] == 'all'


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def scheme_of(v):
    return v.split(':')[0]


apps_all, apps_not, apps_installed = {}, {}, {}
for entry in info.get('apps', []):
    ident, schemes = entry.get('hnd_id'), entry.get('schemes')
    if ident is None or not isinstance(schemes, str):
        continue
    key = str(ident)
    target = apps_installed if scheme_of(schemes) in installed else apps_not
    other = apps_not if target is apps_installed else apps_installed
    other.pop(key, None)
    target[key] = entry
    apps_all[key] = entry
A = apps_all if honor_all else apps_not


def ident(v):
    if isinstance(v, str):
        return v
    if is_int(v):
        return str(v)
    return None


def flag(v):
    return isinstance(v, (int, float)) and bool(v)


def text(v, fallback=''):
    return v if isinstance(v, str) else fallback


def height(v):
    """A promotion's height in points; None for a number that is no height (its block is left out)."""
    if not isinstance(v, (int, float)) or isinstance(v, bool):
        return 0
    if v != v or v < 0 or v > 10000:
        return None
    return v


out = []
for block in info.get('grids', []):
    if not isinstance(block, dict) or not is_int(block.get('type')):
        continue
    t = block['type']
    if t == 0:
        ids = [i for i in map(ident, block.get('apps', [])) if i is not None and i in A]
        if ids:
            app = A[ids[0]]
            price = app['price'] if 'price' in app else 'Free'
            badge = ('Promote' if flag(app.get('is_promte')) else 'LimitFree' if flag(app.get('is_limit_free'))
                     else 'New' if flag(app.get('is_new')) else '-')
            out.append('row %s|%s|%s|%s|%s' % (text(app.get('name')), text(app.get('desc')),
                                               text(price) if isinstance(price, str) else '', badge,
                                               text(app.get('url'))))
    elif t == 1:
        items = [A[i] for i in map(ident, block.get('apps', [])) if i is not None and i in A]
        if items:
            cells = ['%s/%s' % (text(a.get('name_grid'), text(a.get('name'))),
                                text(a.get('desc_grid'), text(a.get('desc')))) for a in items]
            out.append('grid %s|%s' % (text(block.get('title')), ','.join(cells)))
    elif t in (2, 3):
        goodies = [g for g in block.get('goodies', []) if isinstance(g, dict)
                   and not (isinstance(g.get('schemes'), str) and scheme_of(g['schemes']) in installed)]
        h = height(block.get('height'))
        for g in goodies[:1 if t == 2 else 2] if h is not None else []:
            out.append('banner %d %g %s' % (t, h, text(g.get('title'))))
if apps_installed:
    if not apps_not:
        out.append('all-installed')
    out.append('strip ' + ','.join(text(a.get('name')) for a in apps_installed.values()))
print('\n'.join(out))
