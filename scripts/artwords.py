"""Pictures that carry words, drawn once for each language the application speaks.

A person reads the words of a title picture or a labelled button as text, so each such picture is
drawn in every language into the bundle's `<language>.lproj/` folder; the application's bundle
then finds the one of the device's language, as it finds the string tables. A copy at the bundle's
top level would be found before any language's, so drawing a picture here removes it.

Imported by the scripts/draw-*-art scripts.
"""
import os

from PIL import Image, ImageDraw

LANGUAGES = ('en', 'zh-Hans')

# The faces the words are drawn in: the Latin art's bold face, and a face with the Chinese glyphs.
BOLD = {
    'en': '/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf',
    'zh-Hans': '/usr/share/fonts/truetype/wqy/wqy-microhei.ttc',
}

# The regular faces, for words in running text.
REGULAR = {
    'en': '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf',
    'zh-Hans': '/usr/share/fonts/truetype/wqy/wqy-microhei.ttc',
}

# The words of the pictures, by their English, as the string tables give them where they have them.
WORDS = {
    'Timetables': '课程表',
    'On this day': '历史上的今天',
    'Course': '课程',
    'New course': '新课程',
    'Edit course': '编辑课程',
    'My exams': '我的考试',
    'Public tests': '公共考试',
    'Tests': '公共考试',
    'New exam': '新考试',
    'Edit exam': '编辑考试',
    '+ Add exam': '+ 添加考试',
    'More': '更多',
    'Settings': '设置',
    'Open a timetable, tap Send': '打开课表，点“发送”',
    'The other phone taps Send': '对方手机点“发送”',
    'The other phone taps Receive': '对方手机点“接收课表”',
    'My exam': '我的考试',
    'Now': '现在',
    'ON': '开',
    'OFF': '关',
    'AD': '广告',
    'NEW': '新品',
    'FREE': '限免',
    'HOT': '热门',
    'Donate': '捐助',
    'All installed!': '已全部安装！',
    'You have them all!': '已全部收藏！',
    'App': '应用',
    'Send': '发送',
}

# The list of the pictures with words, written as they are drawn: one line a picture, its path in
# the application's bundle without language folder or scale, then its words in each language. Tests
# read it to know which pictures a person reads.
MANIFEST = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'picture-words.txt')


def words(english, language):
    return english if language == 'en' else WORDS[english]


def record(out, name, english):
    """Notes in the manifest that the picture `name` of the bundle folder `out` carries the words
    `english` (a list), drawn in each language."""
    app = out
    while app and not app.rstrip('/').endswith('.app'):
        app = os.path.dirname(app.rstrip('/'))
    where = os.path.relpath(os.path.join(out, name), app) if app else name
    entries = {}
    if os.path.exists(MANIFEST):
        with open(MANIFEST, encoding='utf-8') as f:
            for line in f:
                if line.strip() and not line.startswith('#'):
                    entries[line.split('\t', 1)[0]] = line.rstrip('\n')
    entries[where] = '\t'.join([where] + [' / '.join(words(text, language) for text in english)
                                           for language in LANGUAGES])
    with open(MANIFEST, 'w', encoding='utf-8') as f:
        f.write('# Written by scripts/artwords.py as the art scripts draw: picture\t' + '\t'.join(LANGUAGES) + '\n')
        for key in sorted(entries):
            f.write(entries[key] + '\n')


def save_localized(out, name, width, height, make, suffix='', english=()):
    """Draws the picture `name` for each language, in 1x and 2x: `make(language)` answers the
    drawing function `draw(d, scale, image)` of that language's picture. `english` lists the words
    the picture carries, by their English."""
    record(out, name, list(english))
    for language in LANGUAGES:
        folder = os.path.join(out, language + '.lproj')
        os.makedirs(folder, exist_ok=True)
        draw = make(language)
        for scale, tag in ((1, ''), (2, '@2x')):
            image = Image.new('RGBA', (width * scale, height * scale), (0, 0, 0, 0))
            draw(ImageDraw.Draw(image), scale, image)
            image.save(os.path.join(folder, name + tag + suffix + '.png'))
    for tag in ('', '@2x'):
        stale = os.path.join(out, name + tag + suffix + '.png')
        if os.path.exists(stale):
            os.remove(stale)
