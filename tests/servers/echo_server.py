#!/usr/bin/env python3
"""Loopback HTTP(S) server that records every request and answers as told.

Prints its port on the first line of standard output, then serves until killed.

Any path except the two below is answered with a JSON record of the request:
method, path, raw query, parsed query, headers (in order, as received), body
length, SHA-256 and bytes (Base64, for bodies up to 1 MiB), the parsed
URL-encoded form, and the multipart parts (parsed strictly, see parse_multipart).

/reply answers as its query asks (its record is kept too):
  status=N          status code (default 200)
  body=TEXT         body text (UTF-8)
  size=N            body of N bytes, byte i being i % 256
  header=NAME:VALUE response header, repeatable
  delay=SECONDS     wait before answering
  reset_after=N     announce the whole body, send N bytes, then reset the connection
  unannounced=1     no Content-Length: the body ends when the connection closes

/__log returns the records of all earlier requests as a JSON list.

Options: --tls DIR  serve HTTPS with a throw-away CA written to DIR/ca.pem and a
                    server certificate for "example.test" and "127.0.0.1".
"""

import argparse
import base64
import hashlib
import json
import os
import re
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin import Server, abortive_close, serve, write_certificates  # noqa: E402,F401

LOG = []
LOG_LOCK = threading.Lock()


class MultipartError(Exception):
    pass


DISPOSITION = re.compile(r'^form-data; name="([^"\r\n]*)"(?:; filename="([^"\r\n]*)")?$')


def parse_multipart(content_type, body):
    """Splits a multipart/form-data body, rejecting anything a strict server would.

    Every part must have exactly the headers Content-Disposition (form-data with a
    quoted name and optional quoted filename, nothing else) and optionally
    Content-Type; any other header, a malformed line or a missing boundary fails.
    """
    match = re.match(r'^multipart/form-data; boundary=([^\s;]+)$', content_type or '')
    if not match:
        raise MultipartError('bad content type: %r' % content_type)
    delimiter = b'--' + match.group(1).encode('latin-1')
    if not body.startswith(delimiter + b'\r\n'):
        raise MultipartError('body does not start with the boundary')
    closing = b'\r\n' + delimiter + b'--\r\n'
    if not body.endswith(closing):
        raise MultipartError('body does not end with the closing boundary')
    inner = body[len(delimiter) + 2:-len(closing)]
    parts = []
    for chunk in inner.split(b'\r\n' + delimiter + b'\r\n'):
        head, sep, data = chunk.partition(b'\r\n\r\n')
        if not sep:
            raise MultipartError('part without header end')
        headers = {}
        for line in head.split(b'\r\n'):
            name, colon, value = line.decode('utf-8').partition(': ')
            if not colon or name.lower() in headers:
                raise MultipartError('bad part header line: %r' % line)
            headers[name.lower()] = value
        if set(headers) - {'content-disposition', 'content-type'}:
            raise MultipartError('unexpected part headers: %r' % sorted(headers))
        disposition = DISPOSITION.match(headers.get('content-disposition', ''))
        if not disposition:
            raise MultipartError('bad disposition: %r' % headers.get('content-disposition'))
        part = {'name': disposition.group(1), 'data_b64': base64.b64encode(data).decode()}
        if disposition.group(2) is not None:
            part['filename'] = disposition.group(2)
        if 'content-type' in headers:
            part['content_type'] = headers['content-type']
        parts.append(part)
    return parts


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == '/__log':
            with LOG_LOCK:
                self.answer(200, [('Content-Type', 'application/json')], json.dumps(LOG).encode())
            return
        length = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(length) if length else b''
        record = {
            'method': self.command,
            'path': url.path,
            'query': url.query,
            'query_items': urllib.parse.parse_qsl(url.query, keep_blank_values=True),
            'headers': [[k, v] for k, v in self.headers.items()],
            'body_length': len(body),
            'body_sha256': hashlib.sha256(body).hexdigest(),
        }
        if len(body) <= 1 << 20:
            record['body_b64'] = base64.b64encode(body).decode()
        content_type = self.headers.get('Content-Type', '')
        if content_type == 'application/x-www-form-urlencoded':
            record['form'] = urllib.parse.parse_qsl(body.decode('utf-8'), keep_blank_values=True,
                                                    strict_parsing=bool(body))
        elif content_type.startswith('multipart/'):
            try:
                record['parts'] = parse_multipart(content_type, body)
            except MultipartError as error:
                record['multipart_error'] = str(error)
        with LOG_LOCK:
            LOG.append(record)

        if url.path != '/reply':
            self.answer(200, [('Content-Type', 'application/json')], json.dumps(record).encode())
            return
        params = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        first = lambda name, default=None: params.get(name, [default])[0]
        if first('delay'):
            time.sleep(float(first('delay')))
        if first('size') is not None:
            size = int(first('size'))
            reply = (bytes(range(256)) * (size // 256 + 1))[:size]
        else:
            reply = first('body', '').encode('utf-8')
        headers = [tuple(h.split(':', 1)) for h in params.get('header', [])]
        reset_after = first('reset_after')
        self.answer(int(first('status', '200')), headers, reply,
                    None if reset_after is None else int(reset_after), announced=not first('unannounced'))

    def answer(self, status, headers, body, reset_after=None, announced=True):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if announced:
            self.send_header('Content-Length', str(len(body)))
        else:
            self.send_header('Connection', 'close')
            self.close_connection = True
        self.end_headers()
        if self.command == 'HEAD':
            return
        if reset_after is None:
            self.wfile.write(body)
            return
        self.wfile.write(body[:reset_after])
        self.wfile.flush()
        abortive_close(self)

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--tls', metavar='DIR')
    args = parser.parse_args()
    serve(Server(('127.0.0.1', 0), Handler), args.tls)


if __name__ == '__main__':
    main()
