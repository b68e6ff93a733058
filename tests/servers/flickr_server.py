#!/usr/bin/python3
"""Loopback stand-in of Flickr: the OAuth 1.0a endpoints, the REST methods the
program calls, the upload endpoint and the buddy-icon host, over HTTPS.

Run with Debian's /usr/bin/python3 (python3-flask, python3-oauthlib,
python3-cryptography). Prints its port on the first line of standard output,
then serves until its standard input closes. Every host name is served by this
one server (the test aims them all at it), with a certificate for
www.flickr.test, api.flickr.test, up.flickr.test and *.static.flickr.test
whose CA it writes to DIR/ca.pem (--tls DIR).

Every signed request is checked with oauthlib's own RFC 5849 signer, written
apart from the client code: the parameters are collected as Flickr collects
them (the query, the Authorization header and, for the upload, every
multipart field except "photo"; a name sent both in the header and in the body
must carry the same value and counts once), then the HMAC-SHA1 signature is
recomputed under the consumer secret and the token's secret. Also checked:
the signature method and version, the timestamp (within 5 minutes), nonces
never used twice, the callback, the request token and verifier of the access
token exchange, and the access token of uploads and album requests. Refusals
are Flickr's: "oauth_problem=..." for the OAuth endpoints and the upload, an
<err code="98"> for an unknown upload token, jsonFlickrApi errors for REST.

  GET  /services/oauth/request_token   -> oauth_token, oauth_token_secret
  GET  /services/oauth/authorize       -> 302 to lumo://flickr?oauth_token=..&oauth_verifier=..
  GET  /services/oauth/access_token    -> fullname, oauth_token, oauth_token_secret, user_nsid, username
  GET  /services/rest  flickr.people.getInfo, flickr.photosets.getList, flickr.photos.getSizes (api_key)
  POST /services/rest  flickr.photosets.addPhoto (signed in the query)
  POST /services/upload/               -> <photoid>
  GET  /<server>/buddyicons/<nsid>.jpg on farm<N>.static.flickr.test

Test control (plain requests on 127.0.0.1, never signed):
  POST /__control   JSON; keys (each optional):
      "clear": true            back to the start: log, photos, tokens, nonces, faults
      "delay": {step: s}       wait s seconds before answering step
      "reply": {step: text}    answer step with this body (after the checks) instead
      "status": {step: n}      answer step with this status (with "reply")
      "icon": base64           the bytes of the buddy icon (none: 404)
      "fail_once": [step]      the next request of each step is answered 500 with no body
      "access_tokens": {t: s}  access tokens (and their secrets) that the server accepts
  POST /__sign      JSON {method, url, params: [[name, value], ...], consumer_secret,
                    token_secret} -> {"base_string", "signature"} from oauthlib
  GET  /__log       JSON list of {step, method, host, path, verified, params}
  steps: request_token, authorize, access_token, getInfo, getList, icon, upload,
         getSizes, addPhoto
"""

import argparse
import base64
import json
import logging
import os
import sys
import threading
import time
import urllib.parse
import uuid

from flask import Flask, Response, request
from oauthlib.oauth1.rfc5849 import signature as oauth_signature
from oauthlib.oauth1.rfc5849 import utils as oauth_utils
from werkzeug.serving import make_server

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin import serve, tls_context  # noqa: E402

CONSUMERS = {'ck': 'cs'}
USER = {'nsid': '12345678@N00', 'fullname': 'Jane Doe', 'username': 'jane',
        'iconfarm': 5, 'iconserver': '4321'}
PHOTOSETS = [{'id': '72157001', 'title': {'_content': 'Holiday'}},
             {'id': '72157002', 'title': {'_content': 'Work & Play'}}]
MAX_SKEW = 300

LOCK = threading.Lock()
STATE = {}


def new_credentials():
    """A token of Flickr's shape and its secret."""
    return '72157' + uuid.uuid4().hex[:12] + '-' + uuid.uuid4().hex[:16], uuid.uuid4().hex[:16]


def reset_state():
    STATE.clear()
    STATE.update(log=[], photos={}, request_tokens={}, access_tokens={}, nonces=set(),
                 delay={}, reply={}, status={}, icon=None, fail_once=set(), next_photo=4000)


reset_state()
app = Flask(__name__)


def record(step, verified, params):
    with LOCK:
        STATE['log'].append({'step': step, 'method': request.method, 'host': request.host,
                             'path': request.path, 'verified': verified,
                             'params': {k: v for k, v in params}})


def text(body, status=200, content_type='text/plain; charset=utf-8'):
    return Response(body, status=status, content_type=content_type)


def jsonp(obj, status=200):
    return text('jsonFlickrApi(' + json.dumps(obj) + ')', status, 'application/json')


def rest_error(code, message):
    return jsonp({'stat': 'fail', 'code': code, 'message': message})


def pre_answer(step):
    """Delays and forced answers that the test set for this step (None: answer normally)."""
    with LOCK:
        delay = STATE['delay'].get(step, 0)
        reply = STATE['reply'].get(step)
        status = STATE['status'].get(step, 200)
        fail = step in STATE['fail_once']
        STATE['fail_once'].discard(step)
    if delay:
        time.sleep(delay)
    if fail:
        return text('', 500)
    if reply is not None:
        return text(reply, status)
    return None


def base_uri():
    return oauth_signature.base_string_uri(request.base_url)


def check_signature(params, token_secret_of, step):
    """The OAuth problem of a signed request, or None when it passes.

    params: decoded (name, value) pairs, oauth_signature included.
    token_secret_of: the token's secret for an oauth_token value (None: unknown token).
    """
    values = dict(params)
    for required in ('oauth_consumer_key', 'oauth_nonce', 'oauth_timestamp',
                     'oauth_signature_method', 'oauth_signature'):
        if not values.get(required):
            return 'parameter_absent'
    if values['oauth_signature_method'] != 'HMAC-SHA1':
        return 'signature_method_rejected'
    if values.get('oauth_version', '1.0') != '1.0':
        return 'version_rejected'
    consumer_secret = CONSUMERS.get(values['oauth_consumer_key'])
    if consumer_secret is None:
        return 'consumer_key_unknown'
    try:
        timestamp = int(values['oauth_timestamp'])
    except ValueError:
        return 'timestamp_refused'
    if abs(time.time() - timestamp) > MAX_SKEW:
        return 'timestamp_refused'
    token = values.get('oauth_token')
    token_secret = ''
    if token is not None:
        token_secret = token_secret_of(token)
        if token_secret is None:
            return 'token_rejected'
    signed = [(k, v) for k, v in params if k != 'oauth_signature']
    base = oauth_signature.signature_base_string(
        request.method, base_uri(), oauth_signature.normalize_parameters(signed))
    expected = oauth_signature.sign_hmac_sha1(base, consumer_secret, token_secret)
    if expected != values['oauth_signature']:
        return 'signature_invalid'
    nonce = (values['oauth_consumer_key'], values['oauth_timestamp'], values['oauth_nonce'])
    with LOCK:
        if nonce in STATE['nonces']:
            return 'nonce_used'
        STATE['nonces'].add(nonce)
    return None


def query_params():
    return oauth_signature.collect_parameters(uri_query=request.query_string.decode('latin-1'),
                                              exclude_oauth_signature=False)


def oauth_refusal(problem):
    return text('oauth_problem=' + problem, 401, 'application/x-www-form-urlencoded')


def request_secret(token):
    with LOCK:
        entry = STATE['request_tokens'].get(token)
    return entry['secret'] if entry else None


def access_secret(token):
    with LOCK:
        return STATE['access_tokens'].get(token)


# --- OAuth endpoints ---

@app.route('/services/oauth/request_token', methods=['GET'])
def request_token():
    params = query_params()
    problem = check_signature(params, lambda token: None, 'request_token')
    if problem is None and dict(params).get('oauth_callback') != 'lumo://flickr':
        problem = 'parameter_rejected'
    record('request_token', problem is None, params)
    forced = pre_answer('request_token')
    if forced is not None:
        return forced
    if problem:
        return oauth_refusal(problem)
    token, secret = new_credentials()
    with LOCK:
        STATE['request_tokens'][token] = {'secret': secret, 'verifier': uuid.uuid4().hex[:16]}
    return text('oauth_callback_confirmed=true&oauth_token=%s&oauth_token_secret=%s' % (token, secret),
                content_type='application/x-www-form-urlencoded')


@app.route('/services/oauth/authorize', methods=['GET'])
def authorize():
    token = request.args.get('oauth_token', '')
    record('authorize', request.args.get('perms') == 'write', list(request.args.items()))
    forced = pre_answer('authorize')
    if forced is not None:
        return forced
    with LOCK:
        entry = STATE['request_tokens'].get(token)
    if not entry or request.args.get('perms') != 'write':
        return text('Oops! Flickr can\'t find a valid callback URL.', 400)
    location = 'lumo://flickr?oauth_token=%s&oauth_verifier=%s' % (token, entry['verifier'])
    return Response('', status=302, headers={'Location': location})


@app.route('/services/oauth/access_token', methods=['GET'])
def access_token():
    params = query_params()
    problem = check_signature(params, request_secret, 'access_token')
    values = dict(params)
    if problem is None:
        with LOCK:
            entry = STATE['request_tokens'].pop(values.get('oauth_token'), None)
        if not entry or entry['verifier'] != values.get('oauth_verifier'):
            problem = 'token_rejected'
    record('access_token', problem is None, params)
    forced = pre_answer('access_token')
    if forced is not None:
        return forced
    if problem:
        return oauth_refusal(problem)
    token, secret = new_credentials()
    with LOCK:
        STATE['access_tokens'][token] = secret
    quote = urllib.parse.quote
    return text('fullname=%s&oauth_token=%s&oauth_token_secret=%s&user_nsid=%s&username=%s'
                % (quote(USER['fullname']), token, secret, quote(USER['nsid'], safe=''), USER['username']),
                content_type='application/x-www-form-urlencoded')


# --- REST ---

@app.route('/services/rest', methods=['GET', 'POST'])
def rest():
    method = request.args.get('method', '')
    if request.method == 'POST':
        return add_photo()
    params = list(request.args.items())
    step = {'flickr.people.getInfo': 'getInfo', 'flickr.photosets.getList': 'getList',
            'flickr.photos.getSizes': 'getSizes'}.get(method, method)
    known_key = request.args.get('api_key') in CONSUMERS
    record(step, known_key, params)
    forced = pre_answer(step)
    if forced is not None:
        return forced
    if request.args.get('format') != 'json':
        return text('<rsp stat="fail"><err code="111" msg="Format not found" /></rsp>', 200, 'text/xml')
    if not known_key:
        return rest_error(100, 'Invalid API Key (Key has invalid format)')
    if step == 'getInfo' or step == 'getList':
        if request.args.get('user_id') != USER['nsid']:
            return rest_error(1, 'User not found')
        if step == 'getInfo':
            return jsonp({'person': {'id': USER['nsid'], 'nsid': USER['nsid'], 'iconfarm': USER['iconfarm'],
                                     'iconserver': USER['iconserver'],
                                     'username': {'_content': USER['username']}}, 'stat': 'ok'})
        return jsonp({'photosets': {'page': 1, 'pages': 1, 'perpage': 2, 'total': 2,
                                    'photoset': PHOTOSETS}, 'stat': 'ok'})
    if step == 'getSizes':
        photo = request.args.get('photo_id', '')
        with LOCK:
            exists = photo in STATE['photos']
        if not exists:
            return rest_error(1, 'Photo not found')
        source = 'https://live.static.flickr.test/65535/%s_o.jpg' % photo
        return jsonp({'sizes': {'canblog': 0, 'size': [
            {'label': 'Square', 'width': 75, 'source': 'https://live.static.flickr.test/65535/%s_s.jpg' % photo},
            {'label': 'Original', 'width': 16, 'source': source}]}, 'stat': 'ok'})
    return rest_error(112, 'Method "%s" not found' % method)


def add_photo():
    params = query_params()
    problem = check_signature(params, access_secret, 'addPhoto')
    values = dict(params)
    record('addPhoto', problem is None, params)
    forced = pre_answer('addPhoto')
    if forced is not None:
        return forced
    if problem == 'token_rejected':
        return rest_error(98, 'Invalid auth token')
    if problem:
        return rest_error(96, 'Invalid signature')
    if values.get('method') != 'flickr.photosets.addPhoto':
        return rest_error(112, 'Method not found')
    if values.get('photoset_id') not in [s['id'] for s in PHOTOSETS]:
        return rest_error(1, 'Photoset not found')
    with LOCK:
        photo = STATE['photos'].get(values.get('photo_id'))
        if photo is None:
            return rest_error(2, 'Photo not found')
        photo['albums'].append(values['photoset_id'])
    return jsonp({'stat': 'ok'})


# --- Upload ---

@app.route('/services/upload/', methods=['POST'])
def upload():
    header = request.headers.get('Authorization', '')
    if not header.startswith('OAuth '):
        record('upload', False, [])
        return oauth_refusal('parameter_absent')
    # Every header value is percent-encoded (RFC 5849 section 3.5.1), the
    # non-protocol "description" too; oauthlib's collector would decode only
    # the oauth_ ones.
    header_params = [(k, oauth_utils.unescape(v)) for k, v in oauth_utils.parse_authorization_header(header)
                     if k != 'realm']
    fields = list(request.form.items(multi=True))
    names = dict(header_params)
    params = list(header_params)
    mismatch = False
    for name, value in fields:
        if name in names:
            mismatch = mismatch or names[name] != value
        else:
            params.append((name, value))
    problem = 'signature_invalid' if mismatch else check_signature(params, access_secret, 'upload')
    photo = request.files.get('photo')
    record('upload', problem is None, params + [('photo.filename', photo.filename if photo else '')])
    forced = pre_answer('upload')
    if forced is not None:
        return forced
    if problem == 'token_rejected':
        return text('<?xml version="1.0" encoding="utf-8" ?>\n<rsp stat="fail">\n'
                    '\t<err code="98" msg="Invalid auth token" />\n</rsp>\n', 200, 'text/xml')
    if problem:
        return oauth_refusal(problem)
    if photo is None:
        return text('<?xml version="1.0" encoding="utf-8" ?>\n<rsp stat="fail">\n'
                    '\t<err code="2" msg="No photo specified" />\n</rsp>\n', 200, 'text/xml')
    data = photo.read()
    with LOCK:
        photo_id = str(STATE['next_photo'])
        STATE['next_photo'] += 1
        STATE['photos'][photo_id] = {'data': data, 'albums': [],
                                     'description': dict(fields).get('description')}
    return text('<?xml version="1.0" encoding="utf-8" ?>\n<rsp stat="ok">\n<photoid>%s</photoid>\n</rsp>\n'
                % photo_id, 200, 'text/xml')


# --- Buddy icons (any path on the static hosts) ---

@app.route('/<server>/buddyicons/<name>', methods=['GET'])
def buddy_icon(server, name):
    record('icon', True, [('server', server), ('name', name)])
    forced = pre_answer('icon')
    if forced is not None:
        return forced
    with LOCK:
        icon = STATE['icon']
    expected = (request.host == 'farm%d.static.flickr.test' % USER['iconfarm']
                and server == USER['iconserver'] and name == USER['nsid'] + '.jpg')
    if icon is None or not expected:
        return text('Not Found', 404)
    return Response(icon, content_type='image/jpeg')


# --- Control ---

@app.route('/__control', methods=['POST'])
def control():
    config = request.get_json(force=True)
    with LOCK:
        if config.get('clear'):
            reset_state()
        for key in ('delay', 'reply', 'status'):
            STATE[key].update(config.get(key, {}))
        if 'icon' in config:
            STATE['icon'] = base64.b64decode(config['icon']) if config['icon'] else None
        STATE['fail_once'].update(config.get('fail_once', []))
        STATE['access_tokens'].update(config.get('access_tokens', {}))
    return text('ok')


@app.route('/__sign', methods=['POST'])
def sign():
    body = request.get_json(force=True)
    base = oauth_signature.signature_base_string(
        body['method'], oauth_signature.base_string_uri(body['url']),
        oauth_signature.normalize_parameters([tuple(p) for p in body['params']]))
    return Response(json.dumps({'base_string': base, 'signature': oauth_signature.sign_hmac_sha1(
        base, body['consumer_secret'], body['token_secret'])}), content_type='application/json')


@app.route('/__log', methods=['GET'])
def log():
    with LOCK:
        return Response(json.dumps(STATE['log']), content_type='application/json')


@app.route('/__photos', methods=['GET'])
def photos():
    with LOCK:
        listing = {pid: {'size': len(p['data']), 'albums': p['albums'], 'description': p['description']}
                   for pid, p in STATE['photos'].items()}
    return Response(json.dumps(listing), content_type='application/json')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--tls', metavar='DIR', required=True)
    args = parser.parse_args()
    logging.getLogger('werkzeug').setLevel(logging.ERROR)
    names = ['www.flickr.test', 'api.flickr.test', 'up.flickr.test', '*.static.flickr.test']
    serve(make_server('127.0.0.1', 0, app, threaded=True, ssl_context=tls_context(args.tls, names)))


if __name__ == '__main__':
    main()
