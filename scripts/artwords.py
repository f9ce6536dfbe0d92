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
}


def words(english, language):
    return english if language == 'en' else WORDS[english]


def save_localized(out, name, width, height, make, suffix=''):
    """Draws the picture `name` for each language, in 1x and 2x: `make(language)` answers the
    drawing function `draw(d, scale, image)` of that language's picture."""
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
