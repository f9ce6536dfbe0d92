"""The sharing kit's mail and text bodies, written again from their description, for the tests.

    mail_oracle.py body ITEM_JSON phone|pad [CONFIGURED_SIGNATURE]  -> the HTML body of the item
    mail_oracle.py sms ITEM_JSON phone|pad [CONFIGURED_SIGNATURE]   -> the text-message body
"""
import html
import json
import re
import sys


def join(first, second, separator):
    if first is None:
        return second
    if second is None:
        return first
    return first + separator + second


def mail_body(item, pad, configured):
    w1 = '500px' if pad else 'auto'
    w2 = '500px' if pad else '300px'
    opening = '<style>img { max-width:%s; height:auto; }</style><div style="width:%s;height:auto;font-size:14px;">'
    if item.get('captionRaw') is not None:
        return (opening % (w2, w1)) + item['captionRaw'] + '</div>'
    body = (opening % (w1, w2)) + 'Hi, <br />'
    if item.get('captionPrefix') is not None:
        body += item['captionPrefix'] + '<br />'
    if item.get('title') is not None:
        body += '<br /><strong>' + html.escape(item['title']) + '</strong><br />'
    if item.get('caption') is not None:
        body += '<br />' + item['caption'] + '<br />'
    signature = item['signature'] if item.get('signature') is not None else configured
    if signature is not None:
        body += '=======================<br/>' + signature
    return body + '</div>'


def sms_body(item, configured):
    caption = item.get('caption')
    if caption is not None:
        caption = re.sub(r'<[^>]+>', '', caption)
    signature = item['signature'] if item.get('signature') is not None else configured
    return join(item.get('title'), join(caption, signature, '\n'), '\n') or ''


def main():
    kind, item, pad = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3] == 'pad'
    configured = sys.argv[4] if len(sys.argv) > 4 else None
    if kind == 'body':
        out = mail_body(item, pad, configured)
    else:
        out = sms_body(item, configured)
    sys.stdout.write(out)


if __name__ == '__main__':
    main()
