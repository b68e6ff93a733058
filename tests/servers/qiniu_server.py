#!/usr/bin/env python3
"""Loopback stand-in for Qiniu's form upload, checking each upload as the service does.

Prints its port on the first line of standard output, then serves until its
standard input closes.

An upload is a multipart/form-data POST to "/" with the fields "token", "key"
(optional) and the file part "file". The stand-in checks, in the service's order:
  - the body is a well-formed multipart form with a token and a file part
    (400 / 401 "token not specified" otherwise);
  - the token is ACCESS_KEY:SIGN:POLICY with a known access key, and SIGN is the
    URL-safe Base64 of HMAC-SHA1(secret key, POLICY) computed here with the
    stand-in's own copy of the secret (401 "bad token");
  - POLICY decodes (URL-safe Base64) to a JSON object with a text "scope" and an
    integer "deadline" in the future (401 "bad token" / "expired token");
  - the scope's bucket ("bucket" or "bucket:key") exists (631 "no such bucket");
  - the endpoint (the Host header's name) serves the bucket's region
    (400 "incorrect region, please use <host>");
  - with a scope "bucket:key" the key field equals that key (403); with the
    scope "bucket" an existing key is refused (614 "file exists"), with
    "bucket:key" it is overwritten.
A stored upload is answered 200 {"hash": <Qiniu etag>, "key": <key>}.

Options:
  --account AK:SK          an access key and its secret (repeatable)
  --bucket NAME:REGION     a bucket and the region it lives in (repeatable)
  --region REGION=HOST     the endpoint host name that serves a region (repeatable);
                           a Host header not listed here skips the region check
  --tls DIR                serve HTTPS; the throw-away CA goes to DIR/ca.pem and the
                           certificate names every endpoint host

Control paths (for the tests; not part of the service):
  GET  /__objects          {bucket: {key: {"data_b64", "filename", "hash"}}}
  POST /__objects          JSON {"bucket": B, "keys": [...]}: marks keys as taken
  POST /__faults           JSON list; each upload takes the next entry before any
                           check: {"status": N, "body": TEXT} answers so,
                           {"reset": true} resets the connection after reading part
                           of the body, {"delay": S} waits S seconds and goes on
  GET  /__log              one record per upload: host, key, status, filename, fault
  POST /__clear            forgets objects (not the buckets), faults and log
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from echo_server import MultipartError, parse_multipart  # noqa: E402
from standin import Server, abortive_close, serve  # noqa: E402

LOCK = threading.Lock()
ACCOUNTS = {}   # access key -> secret key
BUCKETS = {}    # bucket -> region
REGIONS = {}    # host name -> region
HOSTS = {}      # region -> host name
OBJECTS = {}    # bucket -> key -> record
FAULTS = []
LOG = []

BLOCK = 4 * 1024 * 1024


def qiniu_etag(data):
    """The service's content hash: SHA-1 of the data (or of the 4 MiB blocks' SHA-1s), prefixed."""
    blocks = [data[i:i + BLOCK] for i in range(0, len(data), BLOCK)] or [b'']
    if len(blocks) == 1:
        digest = b'\x16' + hashlib.sha1(blocks[0]).digest()
    else:
        digest = b'\x96' + hashlib.sha1(b''.join(hashlib.sha1(b).digest() for b in blocks)).digest()
    return base64.urlsafe_b64encode(digest).decode()


def urlsafe_b64decode(text):
    text = text.encode('ascii') if isinstance(text, str) else text
    return base64.urlsafe_b64decode(text + b'=' * (-len(text) % 4))


class Rejection(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def check_token(token):
    """The policy of a valid token, or Rejection."""
    parts = token.split(':')
    if len(parts) != 3:
        raise Rejection(401, 'bad token')
    access_key, sign, encoded_policy = parts
    secret = ACCOUNTS.get(access_key)
    if secret is None:
        raise Rejection(401, 'app/accesskey is not found')
    expected = base64.urlsafe_b64encode(
        hmac.new(secret.encode('utf-8'), encoded_policy.encode('ascii', 'replace'), hashlib.sha1).digest()).decode()
    if not hmac.compare_digest(expected, sign):
        raise Rejection(401, 'bad token')
    try:
        policy = json.loads(urlsafe_b64decode(encoded_policy).decode('utf-8'))
    except (ValueError, UnicodeDecodeError):
        raise Rejection(401, 'bad token')
    if not isinstance(policy, dict) or not isinstance(policy.get('scope'), str):
        raise Rejection(400, 'invalid put policy')
    deadline = policy.get('deadline')
    if not isinstance(deadline, int) or isinstance(deadline, bool):
        raise Rejection(400, 'invalid put policy')
    if deadline <= time.time():
        raise Rejection(401, 'expired token')
    return policy


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        # Headers and body go out in two writes; without this the body waits for
        # the client's delayed acknowledgement, 40 ms per upload.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def reply(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        length = int(self.headers.get('Content-Length') or 0)
        return self.rfile.read(length) if length else b''

    def do_GET(self):
        with LOCK:
            if self.path == '/__objects':
                return self.reply(200, OBJECTS)
            if self.path == '/__log':
                return self.reply(200, LOG)
        self.reply(405, {'error': 'only POST is supported'})

    def do_POST(self):
        if self.path.startswith('/__'):
            return self.control()
        with LOCK:
            fault = FAULTS.pop(0) if FAULTS else None
        record = {'host': self.host_name(), 'fault': fault}
        with LOCK:
            LOG.append(record)
        if fault and fault.get('reset'):
            return self.reset_midway()
        if fault and fault.get('delay'):
            time.sleep(float(fault['delay']))
        body = self.read_body()
        if fault and 'status' in fault:
            record['status'] = fault['status']
            return self.reply(fault['status'], {'error': fault.get('body', 'injected')})
        try:
            status, answer = self.upload(body, record)
        except Rejection as rejection:
            status, answer = rejection.status, {'error': rejection.message}
        record['status'] = status
        self.reply(status, answer)

    def host_name(self):
        host = self.headers.get('Host', '')
        return host.rsplit(':', 1)[0] if ':' in host else host

    def upload(self, body, record):
        try:
            parts = parse_multipart(self.headers.get('Content-Type'), body)
        except MultipartError as error:
            raise Rejection(400, 'bad multipart form: %s' % error)
        fields, files = {}, {}
        for part in parts:
            target = files if 'filename' in part else fields
            if part['name'] in fields or part['name'] in files:
                raise Rejection(400, 'duplicate field %s' % part['name'])
            target[part['name']] = part
        if 'token' not in fields:
            raise Rejection(401, 'token not specified')
        if set(files) != {'file'}:
            raise Rejection(400, 'file is not specified in multipart')
        def text(part):
            return base64.b64decode(part['data_b64']).decode('utf-8')
        key = text(fields['key']) if 'key' in fields else None
        record['key'] = key
        record['filename'] = files['file']['filename']
        policy = check_token(text(fields['token']))
        bucket, colon, scope_key = policy['scope'].partition(':')
        with LOCK:
            if bucket not in BUCKETS:
                raise Rejection(631, 'no such bucket')
            host = self.host_name()
            if host in REGIONS and REGIONS[host] != BUCKETS[bucket]:
                raise Rejection(400, 'incorrect region, please use %s' % HOSTS.get(BUCKETS[bucket], '?'))
            data = base64.b64decode(files['file']['data_b64'])
            if key is None:
                key = qiniu_etag(data)  # no key: the service names the object by its hash
            if colon and key != scope_key:
                raise Rejection(403, "key doesn't match with scope")
            objects = OBJECTS.setdefault(bucket, {})
            if not colon and key in objects:
                raise Rejection(614, 'file exists')
            etag = qiniu_etag(data)
            objects[key] = {'data_b64': base64.b64encode(data).decode(),
                            'filename': files['file']['filename'], 'hash': etag}
        return 200, {'hash': etag, 'key': key}

    def reset_midway(self):
        length = int(self.headers.get('Content-Length') or 0)
        self.rfile.read(min(length, 1024))
        abortive_close(self)

    def control(self):
        body = self.read_body()
        with LOCK:
            if self.path == '/__faults':
                FAULTS.extend(json.loads(body))
            elif self.path == '/__objects':
                request = json.loads(body)
                taken = OBJECTS.setdefault(request['bucket'], {})
                for key in request['keys']:
                    taken[key] = {'data_b64': '', 'filename': '', 'hash': qiniu_etag(b'')}
            elif self.path == '/__clear':
                OBJECTS.clear()
                FAULTS.clear()
                LOG.clear()
            else:
                return self.reply(404, {'error': 'no such control path'})
        self.reply(200, {})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--account', action='append', default=[])
    parser.add_argument('--bucket', action='append', default=[])
    parser.add_argument('--region', action='append', default=[])
    parser.add_argument('--tls', metavar='DIR')
    args = parser.parse_args()
    for account in args.account:
        access_key, _, secret = account.partition(':')
        ACCOUNTS[access_key] = secret
    for bucket in args.bucket:
        name, _, region = bucket.rpartition(':')
        BUCKETS[name] = region
    for entry in args.region:
        region, _, host = entry.partition('=')
        REGIONS[host] = region
        HOSTS.setdefault(region, host)
    serve(Server(('127.0.0.1', 0), Handler), args.tls, tuple(REGIONS) or ('example.test',))


if __name__ == '__main__':
    main()
