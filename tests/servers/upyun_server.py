#!/usr/bin/env python3
"""Loopback stand-in of UpYun's REST storage interface (HEAD and PUT of objects).

Prints its port on the first line of standard output, then serves until killed.

It checks each request the way the service does, from the published scheme and
independently of the client code:
  Authorization: "UpYun <operator>:<signature>", where the signature is the
      lower-case hex MD5 of "METHOD&URI&DATE&CONTENT-LENGTH&MD5(password)";
      URI is the request path exactly as received, DATE the Date header and
      CONTENT-LENGTH the number of body bytes received (0 for HEAD).
  Date: an RFC 7231 date ("Sun, 06 Nov 1994 08:49:37 GMT") within 30 minutes
      of the server's clock.
  Content-MD5, when sent: the hex MD5 of the body.
Answers carry the service's JSON errors ({"msg", "code", "id"}):
  40100002 no Date header, 40100003 date out of range or unreadable,
  40100005 signature wrong, 40100006 unknown operator, 40100012 unknown bucket,
  40100017 operator without permission on the bucket, 40100009 bad Content-MD5,
  40100001 no or malformed Authorization.
Objects live in memory. HEAD answers 200 for a stored object, 404 otherwise,
without a body, as the service does.

Options:
  --operator NAME:PASSWORD:BUCKET[,BUCKET...]   an operator and its buckets (repeatable)
  --bucket NAME                                 a bucket that exists (repeatable)
  --discard                                     check PUTs fully but keep no bytes (benchmarks)

Control (plain GET, not signed; the test calls them on 127.0.0.1):
  /__control?put_status=N&put_body=TEXT   the next PUTs are answered so (after the checks)
  /__control?all_exist=1                  every HEAD says the object exists
  /__control?reset_after=N                PUTs read N body bytes, then reset the connection
  /__control?delay=SECONDS                PUTs wait this long before answering
  /__control?clear=1                      back to normal, objects and log dropped
  /__log                                  JSON list of {method, path, status, length}
  /__object?path=/BUCKET/KEY              the stored bytes, 404 when absent
"""

import argparse
import calendar
import hashlib
import json
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin import Server, abortive_close, serve  # noqa: E402

LOCK = threading.Lock()
OBJECTS = {}
LOG = []
FAULTS = {}
OPERATORS = {}   # name -> (password MD5, set of buckets)
BUCKETS = set()
DISCARD = False
MAX_DATE_SKEW = 30 * 60


def md5_hex(data):
    return hashlib.md5(data).hexdigest()


def parse_http_date(text):
    """The instant of an RFC 7231 IMF-fixdate, or None for any other form."""
    try:
        parsed = time.strptime(text, '%a, %d %b %Y %H:%M:%S GMT')
    except ValueError:
        return None
    instant = calendar.timegm(parsed)
    # strptime takes any day name; the date must name its own weekday.
    if time.strftime('%a', time.gmtime(instant)) != text[:3]:
        return None
    return instant


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def answer(self, status, body=b'', content_type='application/json'):
        self.send_response(status)
        if body or self.command != 'HEAD':
            self.send_header('Content-Type', content_type)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if self.command != 'HEAD':
            self.wfile.write(body)

    def error(self, status, code, message):
        body = json.dumps({'msg': message, 'code': code, 'id': 'standin'}).encode()
        self.answer(status, body)
        return status

    def record(self, status, length):
        with LOCK:
            LOG.append({'method': self.command, 'path': self.path, 'status': status, 'length': length})

    # --- control ---

    def control(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if url.path == '/__control':
            with LOCK:
                if query.get('clear'):
                    FAULTS.clear()
                    OBJECTS.clear()
                    LOG.clear()
                for key in ('put_status', 'reset_after'):
                    if key in query:
                        FAULTS[key] = int(query[key])
                if 'put_body' in query:
                    FAULTS['put_body'] = query['put_body']
                if 'delay' in query:
                    FAULTS['delay'] = float(query['delay'])
                if 'all_exist' in query:
                    FAULTS['all_exist'] = query['all_exist'] == '1'
            self.answer(200, b'{}')
        elif url.path == '/__log':
            with LOCK:
                body = json.dumps(LOG).encode()
            self.answer(200, body)
        elif url.path == '/__object':
            with LOCK:
                data = OBJECTS.get(query.get('path', ''))
            if data is None:
                self.answer(404, b'')
            else:
                self.answer(200, data, 'application/octet-stream')
        else:
            return False
        return True

    # --- the service ---

    def check(self, body_length, body=None):
        """Verifies date, signature and operator rights; returns an error status or None."""
        date = self.headers.get('Date')
        if date is None:
            return self.error(401, 40100002, 'need date header')
        instant = parse_http_date(date)
        if instant is None or abs(instant - time.time()) > MAX_DATE_SKEW:
            return self.error(401, 40100003, 'date offset error')
        auth = self.headers.get('Authorization', '')
        if not auth.startswith('UpYun ') or ':' not in auth[6:]:
            return self.error(401, 40100001, 'need authorization')
        operator, _, signature = auth[6:].partition(':')
        if operator not in OPERATORS:
            return self.error(401, 40100006, 'user not exist')
        password_md5, buckets = OPERATORS[operator]
        path = urllib.parse.urlsplit(self.path).path
        expected = md5_hex('&'.join([self.command, path, date, str(body_length), password_md5]).encode())
        if signature != expected:
            return self.error(401, 40100005, 'signature error')
        bucket = urllib.parse.unquote(path.lstrip('/').split('/', 1)[0])
        if bucket not in BUCKETS:
            return self.error(404, 40100012, 'bucket not exist')
        if bucket not in buckets:
            return self.error(401, 40100017, 'user need permission')
        content_md5 = self.headers.get('Content-MD5')
        if content_md5 is not None and body is not None and content_md5.lower() != md5_hex(body):
            return self.error(400, 40100009, 'content md5 not match')
        return None

    def object_key(self):
        return urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)

    def do_GET(self):
        if not self.control():
            self.record(404, 0)
            self.answer(404, b'')

    def do_HEAD(self):
        status = self.check(0)
        if status is None:
            with LOCK:
                exists = FAULTS.get('all_exist') or self.object_key() in OBJECTS
            status = 200 if exists else 404
            self.answer(status)
        self.record(status, 0)

    def do_PUT(self):
        length = int(self.headers.get('Content-Length', '0'))
        with LOCK:
            faults = dict(FAULTS)
        if 'reset_after' in faults:
            self.rfile.read(min(length, faults['reset_after']))
            self.record(0, length)
            # The client sees a reset, not an answer.
            abortive_close(self)
            return
        body = self.rfile.read(length)
        if 'delay' in faults:
            time.sleep(faults['delay'])
        status = self.check(len(body), body)
        if status is None:
            if not DISCARD:
                with LOCK:
                    OBJECTS[self.object_key()] = body
            if 'put_status' in faults:
                status = faults['put_status']
                self.answer(status, faults.get('put_body', '').encode())
            else:
                status = 200
                self.answer(200, b'')
        self.record(status, len(body))


def main():
    global DISCARD
    parser = argparse.ArgumentParser()
    parser.add_argument('--operator', action='append', default=[])
    parser.add_argument('--bucket', action='append', default=[])
    parser.add_argument('--discard', action='store_true')
    args = parser.parse_args()
    DISCARD = args.discard
    for entry in args.operator:
        name, password, buckets = entry.split(':', 2)
        OPERATORS[name] = (md5_hex(password.encode()), set(filter(None, buckets.split(','))))
    BUCKETS.update(args.bucket)

    serve(Server(('127.0.0.1', 0), Handler))


if __name__ == '__main__':
    sys.exit(main())
