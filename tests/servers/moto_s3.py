#!/usr/bin/env python3
"""moto's S3 over HTTPS on loopback, with IAM-backed signature checks on.

Prints its port on the first line of standard output, then serves until its
standard input closes.

Set-up, before the port is printed:
  * moto counts requests and checks every one after INITIAL_NO_AUTH_ACTION_COUNT;
    the count is set to exactly the IAM calls below, made through moto's IAM API:
    user "uploader" (allowed s3:*) and user "reader" (allowed s3:GetObject only),
    each with an access key. From then on every request must carry a valid
    Signature Version 4 of one of those keys.
  * the buckets of --bucket NAME:REGION[:no-acl] are made with the uploader's key
    (signed by botocore); "no-acl" buckets enforce bucket-owner ownership, as new
    S3 buckets do.
  * the keys go to the JSON file of --credentials:
    {"uploader": [id, secret], "reader": [id, secret]}.

Buckets are addressed as "<bucket>.<--domain>" (virtual-host form) or, as the
real service also takes them, in path form: "<--domain>/<bucket>/..." (the
global endpoint) or "s3.<region>.<rest of --domain>/<bucket>/..." (a regional
endpoint; its name is in the certificate for every region of --bucket). The
checks of the real service that moto leaves out are added in front of it:
  * "x-amz-content-sha256" must be the SHA-256 of the body (or one of the
    service's unsigned forms): 400 XAmzContentSHA256Mismatch otherwise;
  * "x-amz-date" must lie within 15 minutes of now: 403 RequestTimeTooSkewed;
  * a path-form request must reach the bucket's own region (the global
    endpoint serves us-east-1 only): 301 PermanentRedirect otherwise;
  * a request signed for another region than the bucket's is refused with
    400 AuthorizationHeaderMalformed naming the bucket's <Region>;
  * "x-amz-acl" on a bucket that enforces bucket-owner ownership is refused with
    400 AccessControlListNotSupported.

Test controls on https://127.0.0.1:<port>/ (not signed):
  GET  /__object?bucket=B&key=K  the stored object: {"body_b64", "metadata", "public_read"}
                                 or 404
  POST /__faults                 JSON list of faults, each used once by the first later S3
                                 request that fits its optional "method" and "path" (a
                                 regular expression): {"status": N} answers N with an S3
                                 error body, {"reset": true} resets the connection after
                                 reading the request
  GET  /__log                    method, host, path, x-amz-acl and status of every S3
                                 request so far
"""

import argparse
import base64
import datetime
import hashlib
import io
import json
import os
import re
import socket
import struct
import sys
import threading
import logging
import urllib.parse

import boto3
from botocore.config import Config
from werkzeug.serving import make_server
from werkzeug.wrappers import Request, Response

from moto import settings
from moto.core import DEFAULT_ACCOUNT_ID
from moto.moto_server.werkzeug_app import DomainDispatcherApplication, create_backend_app
from moto.s3.models import s3_backends

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin import tls_context  # noqa: E402

IAM_SETUP_CALLS = 6

FAULTS = []
LOG = []
LOCK = threading.Lock()


def s3_error(status, code, message, extra=''):
    body = ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code><Message>%s</Message>%s'
            '<RequestId>LUMOTEST</RequestId></Error>' % (code, message, extra))
    return Response(body, status=status, content_type='application/xml')


def find_bucket(name):
    backend = s3_backends[DEFAULT_ACCOUNT_ID]['aws']
    return backend.buckets.get(name)


class Checks:
    """WSGI middleware: the test controls and the service's checks moto lacks."""

    def __init__(self, app, domain):
        self.app = app
        self.suffix = '.' + domain
        rest = domain[3:] if domain.startswith('s3.') else domain
        self.path_style = re.compile(r'^(?:%s|s3\.([a-z0-9-]+)\.%s)$' % (re.escape(domain), re.escape(rest)))

    def addressed(self, request):
        """(bucket, endpoint region) of an S3 request; region None for virtual-host form, "" for the
        global endpoint; None for anything else."""
        host = request.host.split(':')[0]
        if host.endswith(self.suffix):
            return host[:-len(self.suffix)], None
        match = self.path_style.match(host)
        if match and not request.path.startswith('/__'):
            return request.path.lstrip('/').split('/')[0], match.group(1) or ''
        return None

    def __call__(self, environ, start_response):
        request = Request(environ)
        addressed = self.addressed(request)
        if addressed is None:
            if request.path.startswith('/__'):
                return self.control(request)(environ, start_response)
            return self.app(environ, start_response)
        bucket_name, endpoint_region = addressed
        # The checks read the body; moto reads it again from a fresh stream.
        body = request.get_data()
        environ['wsgi.input'] = io.BytesIO(body)
        environ['CONTENT_LENGTH'] = str(len(body))
        fault = self.take_fault(request)
        reply = None
        if fault and fault.get('reset'):
            request.get_data()
            self.log(request, 'reset')
            sock = environ.get('werkzeug.socket')
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
                sock.close()
            return []
        if fault:
            reply = s3_error(fault['status'], 'InternalError', 'Injected failure.')
        else:
            reply = self.refusal(request, bucket_name, endpoint_region)
        if reply is not None:
            self.log(request, reply.status_code)
            if request.method == 'HEAD':
                reply.set_data(b'')
            return reply(environ, start_response)
        status = []

        def recording_start_response(code, headers, *args):
            status.append(int(code.split()[0]))
            return start_response(code, headers, *args)

        result = self.app(environ, recording_start_response)
        self.log(request, status[0] if status else None)
        return result

    @staticmethod
    def take_fault(request):
        """The first waiting fault whose "method" and "path" (a regular expression) fit."""
        with LOCK:
            for index, fault in enumerate(FAULTS):
                if fault.get('method', request.method) != request.method:
                    continue
                if not re.search(fault.get('path', ''), request.path):
                    continue
                return FAULTS.pop(index)
        return None

    @staticmethod
    def signing_refusal(request):
        """What the service answers to a stale date or a payload hash that is not the body's."""
        stamp = request.headers.get('x-amz-date')
        if stamp:
            try:
                sent = datetime.datetime.strptime(stamp, '%Y%m%dT%H%M%SZ').replace(tzinfo=datetime.timezone.utc)
            except ValueError:
                return s3_error(403, 'AccessDenied', 'AWS authentication requires a valid Date or x-amz-date header')
            now = datetime.datetime.now(datetime.timezone.utc)
            if abs((now - sent).total_seconds()) > 15 * 60:
                return s3_error(403, 'RequestTimeTooSkewed',
                                'The difference between the request time and the current time is too large.',
                                '<RequestTime>%s</RequestTime>' % stamp)
        claimed = request.headers.get('x-amz-content-sha256')
        if claimed and claimed != 'UNSIGNED-PAYLOAD' and not claimed.startswith('STREAMING-'):
            actual = hashlib.sha256(request.get_data()).hexdigest()
            if claimed != actual:
                return s3_error(400, 'XAmzContentSHA256Mismatch',
                                "The provided 'x-amz-content-sha256' header does not match what was computed.",
                                '<ClientComputedContentSHA256>%s</ClientComputedContentSHA256>'
                                '<S3ComputedContentSHA256>%s</S3ComputedContentSHA256>' % (claimed, actual))
        return None

    @classmethod
    def refusal(cls, request, bucket_name, endpoint_region):
        signing = cls.signing_refusal(request)
        if signing is not None:
            return signing
        bucket = find_bucket(bucket_name)
        if bucket is None:
            return None
        scope = re.search(r'Credential=[^/]*/[^/]*/([^/]*)/s3/aws4_request', request.headers.get('Authorization', ''))
        if scope and scope.group(1) != bucket.region_name:
            return s3_error(400, 'AuthorizationHeaderMalformed',
                            "The authorization header is malformed; the region '%s' is wrong; expecting '%s'"
                            % (scope.group(1), bucket.region_name),
                            '<Region>%s</Region>' % bucket.region_name)
        if endpoint_region is not None and (endpoint_region or 'us-east-1') != bucket.region_name:
            return s3_error(301, 'PermanentRedirect',
                            'The bucket you are attempting to access must be addressed using the specified endpoint.',
                            '<Bucket>%s</Bucket><Endpoint>s3.%s.amazonaws.com</Endpoint>'
                            % (bucket_name, bucket.region_name))
        acl = request.headers.get('x-amz-acl')
        if (request.method == 'PUT' and acl and acl != 'bucket-owner-full-control'
                and 'BucketOwnerEnforced' in json.dumps(bucket.ownership_rule)):
            return s3_error(400, 'AccessControlListNotSupported', 'The bucket does not allow ACLs')
        return None

    @staticmethod
    def log(request, status):
        with LOCK:
            LOG.append({'method': request.method, 'host': request.host, 'path': request.path,
                        'acl': request.headers.get('x-amz-acl'), 'status': status})

    @staticmethod
    def control(request):
        if request.path == '/__faults' and request.method == 'POST':
            with LOCK:
                FAULTS.extend(json.loads(request.get_data()))
            return Response('{}', content_type='application/json')
        if request.path == '/__log':
            with LOCK:
                return Response(json.dumps(LOG), content_type='application/json')
        if request.path == '/__object':
            bucket = find_bucket(request.args.get('bucket', ''))
            key = bucket.keys.get(request.args.get('key', '')) if bucket else None
            if key is None:
                return Response('{}', status=404, content_type='application/json')
            public_read = any(grantee.uri == 'http://acs.amazonaws.com/groups/global/AllUsers'
                              and permission == 'READ'
                              for grant in (key.acl.grants if key.acl else [])
                              for grantee in grant.grantees for permission in grant.permissions)
            return Response(json.dumps({'body_b64': base64.b64encode(key.value).decode(),
                                        'metadata': {k.lower(): v for k, v in key.metadata.items()},
                                        'public_read': public_read}),
                            content_type='application/json')
        return Response('not found', status=404)


def set_up(port, ca_path, buckets):
    endpoint = 'https://127.0.0.1:%d' % port
    # Anything goes while moto still counts the unauthenticated set-up calls.
    iam = boto3.client('iam', endpoint_url=endpoint, verify=ca_path, region_name='us-east-1',
                       aws_access_key_id='setup', aws_secret_access_key='setup')
    keys = {}
    for user, action in (('uploader', 's3:*'), ('reader', 's3:GetObject')):
        iam.create_user(UserName=user)
        iam.put_user_policy(UserName=user, PolicyName='s3', PolicyDocument=json.dumps({
            'Version': '2012-10-17',
            'Statement': [{'Effect': 'Allow', 'Action': action, 'Resource': '*'}]}))
        key = iam.create_access_key(UserName=user)['AccessKey']
        keys[user] = [key['AccessKeyId'], key['SecretAccessKey']]

    for spec in buckets:
        name, region, *options = spec.split(':')
        # Signed and checked: the set-up calls are used up.
        s3 = boto3.client('s3', endpoint_url=endpoint, verify=ca_path, region_name=region,
                          aws_access_key_id=keys['uploader'][0], aws_secret_access_key=keys['uploader'][1],
                          config=Config(s3={'addressing_style': 'path'}))
        arguments = {'Bucket': name}
        if region != 'us-east-1':
            arguments['CreateBucketConfiguration'] = {'LocationConstraint': region}
        s3.create_bucket(**arguments)
        if 'no-acl' in options:
            s3.put_bucket_ownership_controls(Bucket=name, OwnershipControls={
                'Rules': [{'ObjectOwnership': 'BucketOwnerEnforced'}]})
    return keys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--tls', metavar='DIR', required=True)
    parser.add_argument('--credentials', metavar='FILE', required=True)
    parser.add_argument('--domain', default='s3.lumo.test')
    parser.add_argument('--bucket', action='append', default=[])
    args = parser.parse_args()

    logging.getLogger('werkzeug').setLevel(logging.ERROR)
    settings.INITIAL_NO_AUTH_ACTION_COUNT = IAM_SETUP_CALLS
    rest = args.domain[3:] if args.domain.startswith('s3.') else args.domain
    regions = sorted({spec.split(':')[1] for spec in args.bucket})
    regional = ['s3.%s.%s' % (region, rest) for region in regions]
    # Path-form requests on the global and regional endpoints reach moto's path-style parsing.
    os.environ['MOTO_S3_CUSTOM_ENDPOINTS'] = ','.join('https://' + name for name in [args.domain] + regional)
    context = tls_context(args.tls, ('*.' + args.domain, args.domain, *regional))
    ca_path = os.path.join(args.tls, 'ca.pem')
    app = Checks(DomainDispatcherApplication(create_backend_app), args.domain)
    server = make_server('127.0.0.1', 0, app, threaded=True, ssl_context=context)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    keys = set_up(server.server_port, ca_path, args.bucket)
    with open(args.credentials, 'w') as f:
        json.dump(keys, f)
    with LOCK:
        LOG.clear()
    print(server.server_port, flush=True)
    # The test holds our standard input open; when it ends, even by a crash, so do we.
    sys.stdin.read()
    os._exit(0)


if __name__ == '__main__':
    main()
