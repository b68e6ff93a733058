#!/usr/bin/env python3
"""Loopback stand-in of Aliyun OSS that checks requests the way the service does.

Prints its port on the first line of standard output, then serves HTTPS until
its standard input closes. The throw-away CA is written to DIR/ca.pem; the
server certificate names 127.0.0.1 and "*.<region>.<domain>" for each region.

Buckets are addressed virtual-host style: Host "<bucket>.<region>.<domain>".
Every such request is authenticated with the header signature, version 1, as
the service publishes it:

  Authorization: OSS <AccessKeyId>:<Base64(HMAC-SHA1(secret, StringToSign))>
  StringToSign = VERB + "\\n" + Content-MD5 + "\\n" + Content-Type + "\\n"
               + Date + "\\n" + CanonicalizedOSSHeaders + CanonicalizedResource

CanonicalizedOSSHeaders: the x-oss-* headers, names lower-cased, sorted, each
"name:value\\n". CanonicalizedResource: "/<bucket>/<object>" with the object
name decoded from the path, followed by the signed sub-resources of the query
(those in SUBRESOURCES) sorted by name: "?acl", "?location", "?uploadId=1&...".

Checks, in the service's order: a Date in the RFC 7231 form within 15 minutes
of now, a known access key, the signature, the bucket, the key's right to the
bucket, the bucket's own region endpoint (the location query may go to any
endpoint), then the operation itself: GetBucketLocation, HeadObject, PutObject
(Content-Length and body agree, Content-MD5 when sent), GetObject. Errors are
the service's XML bodies with its codes (AccessDenied, InvalidAccessKeyId,
SignatureDoesNotMatch, NoSuchBucket, NoSuchKey, RequestTimeTooSkewed, ...).

Control requests go to Host 127.0.0.1 under /__admin/ (JSON bodies):
  POST /__admin/config  {"keys": {id: secret}, "buckets": {name: {"region": r, "owner": id}}}
                        replaces accounts and buckets and empties objects, faults and log
  POST /__admin/faults  [{"method": "PUT", "path": "/k.png", "count": 1,  (method/path optional)
                          "status": 500, "code": "InternalError",        (an XML error answer)
                          "raw_status": 200, "body": "text",             (any answer)
                          "delay": seconds, "reset_after_body": bytes,   (reset mid-upload)
                          "drop": true}]                                 (close, no answer)
                        faults are matched in order before any check; each is used count times
  GET  /__admin/log     every bucket request: method, host, path, query, headers, status, code
  GET  /__admin/object?bucket=B&key=K   the stored bytes; headers X-Stored-Content-Type,
                        X-Stored-Cache-Control; 404 when absent
  POST /__admin/object?bucket=B&key=K   stores the body as an object (for existing names)
"""

import argparse
import base64
import datetime
import email.utils
import hashlib
import hmac
import json
import os
import re
import socket
import sys
import threading
import time
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin import Server, abortive_close, serve  # noqa: E402

# The sub-resources that the service signs (its published list).
SUBRESOURCES = {
    'acl', 'uploads', 'location', 'cors', 'logging', 'website', 'referer', 'lifecycle', 'delete', 'append',
    'tagging', 'objectMeta', 'uploadId', 'partNumber', 'security-token', 'position', 'img', 'style',
    'styleName', 'replication', 'replicationProgress', 'replicationLocation', 'cname', 'bucketInfo', 'comp',
    'qos', 'live', 'status', 'vod', 'startTime', 'endTime', 'symlink', 'x-oss-process',
    'response-content-type', 'response-content-language', 'response-expires', 'response-cache-control',
    'response-content-disposition', 'response-content-encoding', 'udf', 'udfName', 'udfImage', 'udfId',
    'udfImageDesc', 'udfApplication', 'udfApplicationLog', 'restore', 'callback', 'callback-var', 'policy',
    'encryption', 'versions', 'versioning', 'versionId', 'worm', 'wormId', 'wormExtend', 'stat',
}
MAX_SKEW = 15 * 60
RFC7231_DATE = re.compile(r'^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} '
                          r'(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT$')

STATE_LOCK = threading.Lock()
STATE = {'keys': {}, 'buckets': {}, 'objects': {}, 'faults': [], 'log': []}
DOMAIN = 'oss.test'


class OSSError(Exception):
    def __init__(self, status, code, message, **extra):
        super().__init__(message)
        self.status, self.code, self.message, self.extra = status, code, message, extra


def error_xml(error, host):
    extra = ''.join('  <%s>%s</%s>\n' % (k, v, k) for k, v in error.extra.items())
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<Error>\n  <Code>%s</Code>\n  <Message>%s</Message>\n'
            '  <RequestId>%s</RequestId>\n  <HostId>%s</HostId>\n%s</Error>\n'
            % (error.code, error.message, uuid.uuid4().hex[:24].upper(), host, extra)).encode()


def canonical_oss_headers(headers):
    collected = {}
    for name, value in headers.items():
        lower = name.lower()
        if lower.startswith('x-oss-'):
            collected.setdefault(lower, []).append(value.strip())
    return ''.join('%s:%s\n' % (name, ','.join(collected[name])) for name in sorted(collected))


def canonical_resource(bucket, object_name, query_items):
    signed = sorted((k, v) for k, v in query_items if k in SUBRESOURCES)
    resource = '/%s/%s' % (bucket, object_name)
    if signed:
        resource += '?' + '&'.join(k if v == '' else '%s=%s' % (k, v) for k, v in signed)
    return resource


def check_date(headers):
    text = headers.get('x-oss-date') or headers.get('Date')
    if not text or not RFC7231_DATE.match(text):
        raise OSSError(403, 'AccessDenied', 'OSS authentication requires a valid Date.')
    try:
        when = email.utils.parsedate_to_datetime(text)
    except (TypeError, ValueError):
        raise OSSError(403, 'AccessDenied', 'OSS authentication requires a valid Date.')
    if when.strftime('%a') != text[:3]:
        raise OSSError(403, 'AccessDenied', 'OSS authentication requires a valid Date.')
    skew = abs(time.time() - when.timestamp())
    if skew > MAX_SKEW:
        raise OSSError(403, 'RequestTimeTooSkewed', 'The difference between the request time and the current '
                       'time is too large.', RequestTime=text,
                       ServerTime=datetime.datetime.now(datetime.timezone.utc).strftime('%Y-%m-%dT%H:%M:%S.000Z'),
                       MaxAllowedSkewMilliseconds=MAX_SKEW * 1000)
    return text


def authenticate(method, headers, bucket, object_name, query_items):
    authorization = headers.get('Authorization')
    if authorization is None:
        raise OSSError(403, 'AccessDenied', 'You have no right to access this object because of bucket acl.')
    match = re.match(r'^OSS ([^:\s]+):(\S+)$', authorization)
    if not match:
        raise OSSError(400, 'InvalidArgument', 'Authorization header is invalid.',
                       ArgumentName='Authorization', ArgumentValue=authorization)
    date = check_date(headers)
    key_id, signature = match.groups()
    with STATE_LOCK:
        secret = STATE['keys'].get(key_id)
    if secret is None:
        raise OSSError(403, 'InvalidAccessKeyId', 'The OSS Access Key Id you provided does not exist in our '
                       'records.', OSSAccessKeyId=key_id)
    string_to_sign = '\n'.join([method, headers.get('Content-MD5', ''), headers.get('Content-Type', ''), date,
                                '']) + canonical_oss_headers(headers) + \
        canonical_resource(bucket, object_name, query_items)
    expected = base64.b64encode(hmac.new(secret.encode(), string_to_sign.encode(), hashlib.sha1).digest()).decode()
    if not hmac.compare_digest(expected, signature):
        raise OSSError(403, 'SignatureDoesNotMatch', 'The request signature we calculated does not match the '
                       'signature you provided. Check your key and signing method.',
                       OSSAccessKeyId=key_id, StringToSign=string_to_sign.replace('&', '&amp;').replace('<', '&lt;'))
    return key_id


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def handle_any(self):
        host = (self.headers.get('Host') or '').split(':')[0]
        url = urllib.parse.urlsplit(self.path)
        if host == '127.0.0.1':
            return self.handle_admin(url)
        record = {'method': self.command, 'host': host, 'path': url.path, 'query': url.query,
                  'headers': [[k, v] for k, v in self.headers.items()]}
        fault = self.take_fault(url.path)
        if fault is not None and 'reset_after_body' in fault:
            return self.reset_mid_upload(fault, record)
        body = self.read_body()
        if fault is not None and self.apply_fault(fault, record):
            return
        try:
            status, headers, body = self.serve_bucket(host, url, body)
            record.update(status=status, code='OK')
        except OSSError as error:
            status, headers, body = error.status, [('Content-Type', 'application/xml')], error_xml(error, host)
            record.update(status=status, code=error.code)
        with STATE_LOCK:
            STATE['log'].append(record)
        self.answer(status, headers, body)

    def read_body(self):
        length = self.headers.get('Content-Length')
        return self.rfile.read(int(length)) if length else b''

    def take_fault(self, path):
        with STATE_LOCK:
            for fault in STATE['faults']:
                if fault.get('count', 1) <= 0:
                    continue
                if fault.get('method', self.command) != self.command or fault.get('path', path) != path:
                    continue
                fault['count'] = fault.get('count', 1) - 1
                return dict(fault)
        return None

    def reset_mid_upload(self, fault, record):
        # Take part of the upload, then reset the connection in the middle of it.
        self.rfile.read(min(int(fault['reset_after_body']), int(self.headers.get('Content-Length') or 0)))
        record.update(status=None, code='reset')
        with STATE_LOCK:
            STATE['log'].append(record)
        abortive_close(self)

    def apply_fault(self, fault, record):
        """Answers as the fault says; False when only a delay was asked and the request goes on."""
        if 'delay' in fault:
            time.sleep(float(fault['delay']))
        if fault.get('drop'):
            record.update(status=None, code='dropped')
            with STATE_LOCK:
                STATE['log'].append(record)
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return True
        if 'code' in fault:
            error = OSSError(int(fault.get('status', 500)), fault['code'], fault.get('message', 'Injected.'))
            record.update(status=error.status, code=error.code)
            with STATE_LOCK:
                STATE['log'].append(record)
            self.answer(error.status, [('Content-Type', 'application/xml')], error_xml(error, record['host']))
            return True
        if 'raw_status' in fault:
            record.update(status=int(fault['raw_status']), code='raw')
            with STATE_LOCK:
                STATE['log'].append(record)
            self.answer(int(fault['raw_status']), [], fault.get('body', '').encode())
            return True
        # Only slow: the request is served as usual.
        return False

    def serve_bucket(self, host, url, body):
        suffix = '.' + DOMAIN
        if not host.endswith(suffix) or host.count('.') < DOMAIN.count('.') + 2:
            raise OSSError(400, 'InvalidArgument', 'The host is not a bucket endpoint.')
        bucket, endpoint_region = host[:-len(suffix)].split('.', 1)
        path = url.path
        if not path.startswith('/'):
            raise OSSError(400, 'InvalidArgument', 'Bad path.')
        try:
            object_name = urllib.parse.unquote(path[1:], errors='strict')
        except UnicodeDecodeError:
            raise OSSError(400, 'InvalidObjectName', 'The object name is not valid UTF-8.')
        query_items = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
        key_id = authenticate(self.command, self.headers, bucket, object_name, query_items)
        with STATE_LOCK:
            info = STATE['buckets'].get(bucket)
        if info is None:
            raise OSSError(404, 'NoSuchBucket', 'The specified bucket does not exist.', BucketName=bucket)
        if info['owner'] != key_id:
            raise OSSError(403, 'AccessDenied', 'You have no right to access this bucket.')
        query = dict(query_items)
        if self.command == 'GET' and object_name == '' and 'location' in query:
            xml = '<?xml version="1.0" encoding="UTF-8"?>\n<LocationConstraint>%s</LocationConstraint>' % info['region']
            return 200, [('Content-Type', 'application/xml')], xml.encode()
        if endpoint_region != info['region']:
            raise OSSError(403, 'AccessDenied', 'The bucket you are attempting to access must be addressed using '
                           'the specified endpoint. Please send all future requests to this endpoint.',
                           Bucket=bucket, Endpoint='%s.%s' % (info['region'], DOMAIN))
        if object_name == '':
            raise OSSError(400, 'InvalidObjectName', 'The specified object is not valid.')
        if len(object_name.encode()) > 1023:
            raise OSSError(400, 'InvalidObjectName', 'The length of the object name is too long.')
        stored_key = (bucket, object_name)
        if self.command == 'PUT':
            return self.put_object(stored_key, body)
        with STATE_LOCK:
            stored = STATE['objects'].get(stored_key)
        if self.command in ('HEAD', 'GET'):
            if stored is None:
                raise OSSError(404, 'NoSuchKey', 'The specified key does not exist.', Key=object_name)
            headers = [('Content-Type', stored['type']), ('ETag', stored['etag'])]
            if stored['cache_control']:
                headers.append(('Cache-Control', stored['cache_control']))
            return 200, headers, stored['data']
        raise OSSError(405, 'MethodNotAllowed', 'The specified method is not allowed against this resource.')

    def put_object(self, stored_key, body):
        length = self.headers.get('Content-Length')
        if length is None:
            raise OSSError(411, 'MissingContentLength', 'You must provide the Content-Length HTTP header.')
        if int(length) != len(body):
            raise OSSError(400, 'IncompleteBody', 'You did not provide the number of bytes specified by the '
                           'Content-Length HTTP header.')
        md5 = hashlib.md5(body).digest()
        sent_md5 = self.headers.get('Content-MD5')
        if sent_md5 is not None and sent_md5 != base64.b64encode(md5).decode():
            raise OSSError(400, 'InvalidDigest', 'The Content-MD5 you specified is not valid.')
        etag = '"%s"' % md5.hex().upper()
        with STATE_LOCK:
            STATE['objects'][stored_key] = {
                'data': body, 'etag': etag,
                'type': self.headers.get('Content-Type', 'application/octet-stream'),
                'cache_control': self.headers.get('Cache-Control', ''),
            }
        return 200, [('ETag', etag)], b''

    def handle_admin(self, url):
        body = self.read_body()
        params = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if url.path == '/__admin/config' and self.command == 'POST':
            config = json.loads(body)
            with STATE_LOCK:
                STATE.update(keys=config.get('keys', {}), buckets=config.get('buckets', {}), objects={},
                             faults=[], log=[])
            return self.answer(200, [], b'')
        if url.path == '/__admin/faults' and self.command == 'POST':
            with STATE_LOCK:
                STATE['faults'] = json.loads(body)
            return self.answer(200, [], b'')
        if url.path == '/__admin/log' and self.command == 'GET':
            with STATE_LOCK:
                data = json.dumps(STATE['log']).encode()
            return self.answer(200, [('Content-Type', 'application/json')], data)
        if url.path == '/__admin/object':
            stored_key = (params.get('bucket', ''), params.get('key', ''))
            with STATE_LOCK:
                if self.command == 'POST':
                    STATE['objects'][stored_key] = {'data': body, 'etag': '"%s"' % hashlib.md5(body).hexdigest().upper(),
                                                    'type': 'application/octet-stream', 'cache_control': ''}
                    return self.answer(200, [], b'')
                stored = STATE['objects'].get(stored_key)
            if stored is None:
                return self.answer(404, [], b'')
            return self.answer(200, [('X-Stored-Content-Type', stored['type']),
                                     ('X-Stored-Cache-Control', stored['cache_control'])], stored['data'])
        self.answer(404, [], b'')

    def answer(self, status, headers, body):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header('Content-Length', str(len(body)))
        self.send_header('x-oss-request-id', uuid.uuid4().hex[:24].upper())
        self.end_headers()
        if self.command != 'HEAD':
            self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = handle_any


def main():
    global DOMAIN
    parser = argparse.ArgumentParser()
    parser.add_argument('--tls', metavar='DIR', required=True)
    parser.add_argument('--domain', default=DOMAIN)
    parser.add_argument('--regions', default='oss-cn-hangzhou,oss-cn-beijing,oss-cn-shanghai,oss-ap-southeast-1')
    args = parser.parse_args()
    DOMAIN = args.domain
    names = ['*.%s.%s' % (region, DOMAIN) for region in args.regions.split(',')]
    serve(Server(('127.0.0.1', 0), Handler), args.tls, names)


if __name__ == '__main__':
    main()
