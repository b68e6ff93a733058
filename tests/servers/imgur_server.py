#!/usr/bin/env python3
"""Loopback stand-in of Imgur's OAuth 2 endpoints and the parts of API 3 that Lumo uses.

Usage: imgur_server.py --client ID:SECRET --user NAME [--redirect URL]
Prints its port on the first line of standard output and serves until its
standard input closes.
Written from Imgur's public API documentation, apart from the client code.

  GET  /oauth2/authorize   response_type=code, a registered client_id and a
                           state are required; answers 302 to the redirect
                           address (the one registered with the client, never
                           one the request names) with ?code=...&state=...
                           (the state echoed); 400 otherwise.
  POST /oauth2/token       form-encoded body with exactly client_id,
                           client_secret, grant_type and either code
                           (authorization_code: one use, issued to that
                           client) or refresh_token (refresh_token: the
                           current one of that client; a refresh rotates both
                           tokens). Answers Imgur's token record
                           {access_token, expires_in, token_type, scope,
                           refresh_token, account_id, account_username};
                           refusals are Imgur error replies with status 400
                           ("invalid_grant" in data.error), bad client 401.
  GET  /3/account/NAME/albums/   Bearer token of NAME's account; NAME must
                           arrive percent-encoded as one path segment.
  POST /3/image            Bearer token; multipart body with one file part
                           "image"; query title, description, optional album
                           (one of the account's). Answers the image model
                           with data.link.
Errors are Imgur's shape: {"data": {"error", "request", "method"},
"success": false, "status": N}.

Test control (plain GET):
  /__control?token_status=N&token_body=TEXT   the next token answers are so
  /__control?upload_status=N&upload_body=TEXT the next upload answers are so
  /__control?albums_status=N&albums_body=TEXT the next album answers are so
  /__control?deny=1        the authorisation page redirects with error=access_denied
  /__control?expires_in=N  lifetime of tokens issued from now on
  /__control?unscript=1    scripted answers dropped
  /__control?hold=KIND     token or upload requests wait until release=KIND
  /__control?clear=1       back to normal; tokens, codes and log dropped
  /__tokens                {"access": ..., "refresh": ...} currently valid
  /__log                   the requests so far (method, path, query, form,
                           authorization, files, status)
"""

import argparse
import json
import logging
import secrets
import sys
import threading
import urllib.parse

from flask import Flask, Response, request
from werkzeug.serving import make_server

import standin

app = Flask(__name__)
LOCK = threading.Lock()
# Gates of the token and upload endpoints: a held endpoint waits until released.
GATES = {"token": threading.Event(), "upload": threading.Event()}
CONFIG = {}
STATE = {}


def reset_state():
    STATE.clear()
    STATE.update({
        "codes": {},        # code -> client id
        "access": None,     # the one valid access token
        "refresh": None,    # the one valid refresh token
        "log": [],
        "faults": {},
        "deny": False,
        "expires_in": 315360000,
    })
    for gate in GATES.values():
        gate.set()


def imgur_error(status, error, path):
    body = {"data": {"error": error, "request": path, "method": request.method},
            "success": False, "status": status}
    return Response(json.dumps(body), status=status, mimetype="application/json")


def raw_path():
    # The path exactly as sent, before any decoding.
    uri = request.environ.get("REQUEST_URI") or request.environ.get("RAW_URI") or request.full_path
    return uri.split("?", 1)[0]


def record(status, **extra):
    entry = {"method": request.method, "path": raw_path(),
             "query": {k: v for k, v in request.args.items(multi=False)},
             "authorization": request.headers.get("Authorization"), "status": status}
    entry.update(extra)
    with LOCK:
        STATE["log"].append(entry)


def scripted(kind):
    with LOCK:
        fault = STATE["faults"].get(kind)
    if not fault:
        return None
    status, body = fault
    return Response(body, status=status, mimetype="application/json")


def bearer_ok():
    header = request.headers.get("Authorization", "")
    with LOCK:
        return STATE["access"] is not None and header == "Bearer " + STATE["access"]


def issue_tokens():
    with LOCK:
        STATE["access"] = secrets.token_hex(20)
        STATE["refresh"] = secrets.token_hex(20)
        return {"access_token": STATE["access"], "expires_in": STATE["expires_in"], "token_type": "bearer",
                "scope": None, "refresh_token": STATE["refresh"], "account_id": 48484848,
                "account_username": CONFIG["user"]}


@app.get("/oauth2/authorize")
def authorize():
    args = request.args
    if args.get("response_type") != "code" or args.get("client_id") != CONFIG["client_id"] or not args.get("state"):
        record(400)
        return imgur_error(400, "Invalid request", "/oauth2/authorize")
    state = args["state"]
    with LOCK:
        deny = STATE["deny"]
    if deny:
        query = {"error": "access_denied", "state": state}
    else:
        code = secrets.token_hex(16)
        with LOCK:
            STATE["codes"][code] = args["client_id"]
        query = {"code": code, "state": state}
    record(302)
    return Response(status=302, headers={"Location": CONFIG["redirect"] + "?" + urllib.parse.urlencode(query)})


@app.post("/oauth2/token")
def token():
    GATES["token"].wait(60)
    form = request.form
    fields = sorted(form.keys())
    log_form = {k: form[k] for k in fields}

    def answer(response):
        record(response.status_code, form=log_form)
        return response

    fault = scripted("token")
    if fault is not None:
        return answer(fault)
    if request.mimetype != "application/x-www-form-urlencoded":
        return answer(imgur_error(400, "Expected a form body", "/oauth2/token"))
    grant = form.get("grant_type")
    expected = {"authorization_code": ["client_id", "client_secret", "code", "grant_type"],
                "refresh_token": ["client_id", "client_secret", "grant_type", "refresh_token"]}.get(grant)
    if expected is None or fields != expected:
        return answer(imgur_error(400, "invalid_request", "/oauth2/token"))
    if form["client_id"] != CONFIG["client_id"] or form["client_secret"] != CONFIG["client_secret"]:
        return answer(imgur_error(401, "invalid_client", "/oauth2/token"))
    with LOCK:
        if grant == "authorization_code":
            ok = STATE["codes"].pop(form["code"], None) == form["client_id"]
        else:
            ok = STATE["refresh"] is not None and form["refresh_token"] == STATE["refresh"]
    if not ok:
        return answer(imgur_error(400, "invalid_grant", "/oauth2/token"))
    return answer(Response(json.dumps(issue_tokens()), status=200, mimetype="application/json"))


@app.get("/3/account/<path:name>/albums/")
def albums(name):
    fault = scripted("albums")
    if fault is not None:
        record(fault.status_code)
        return fault
    expected = "/3/account/" + urllib.parse.quote(CONFIG["user"], safe="") + "/albums/"
    if raw_path() != expected:
        record(404)
        return imgur_error(404, "Unable to find account", raw_path())
    if not bearer_ok():
        record(403)
        return imgur_error(403, "The access token provided is invalid.", raw_path())
    data = [{"id": "a1", "title": "Holidays", "privacy": "hidden", "images_count": 3},
            {"id": "a2", "title": None, "privacy": "hidden", "images_count": 0},
            {"id": "a3", "title": "Screenshots", "privacy": "public", "images_count": 12},
            {"title": "No id"}]
    record(200)
    return Response(json.dumps({"data": data, "success": True, "status": 200}), mimetype="application/json")


@app.post("/3/image")
def upload():
    GATES["upload"].wait(60)
    # Read raw first: the form is then parsed from the cached bytes, and the
    # raw part header shows how the file name was escaped.
    body = request.get_data(cache=True)
    files = [{"field": key, "filename": f.filename, "length": len(f.read())}
             for key, f in request.files.items(multi=True)]
    disposition = None
    marker = b'name="image"; filename="'
    start = body.find(marker)
    if start >= 0:
        end = body.find(b"\r\n", start)
        disposition = body[start:end].decode("utf-8", "replace")

    def answer(response):
        record(response.status_code, files=files, disposition=disposition)
        return response

    fault = scripted("upload")
    if fault is not None:
        return answer(fault)
    if not bearer_ok():
        return answer(imgur_error(403, "The access token provided is invalid.", "/3/image"))
    if [f["field"] for f in files] != ["image"] or files[0]["length"] == 0:
        return answer(imgur_error(400, "No image data was sent to the upload api", "/3/image"))
    album = request.args.get("album")
    if album is not None and album not in ("a1", "a3"):
        return answer(imgur_error(404, "Unable to find an album with the id, " + album, "/3/image"))
    image_id = secrets.token_hex(4)
    data = {"id": image_id, "title": request.args.get("title"), "description": request.args.get("description"),
            "datetime": 1700000000, "type": "image/png", "animated": False, "width": 16, "height": 16,
            "size": files[0]["length"], "views": 0, "bandwidth": 0, "deletehash": secrets.token_hex(8),
            "name": "", "link": "https://i.imgur.com/" + image_id + ".png"}
    return answer(Response(json.dumps({"data": data, "success": True, "status": 200}), mimetype="application/json"))


@app.get("/__control")
def control():
    args = request.args
    with LOCK:
        if args.get("clear"):
            reset_state()
        for kind in ("token", "upload", "albums"):
            if args.get(kind + "_status"):
                STATE["faults"][kind] = (int(args[kind + "_status"]), args.get(kind + "_body", ""))
        if args.get("deny"):
            STATE["deny"] = True
        if args.get("unscript"):
            STATE["faults"].clear()
        if args.get("expires_in"):
            STATE["expires_in"] = int(args["expires_in"])
    if args.get("hold") in GATES:
        GATES[args["hold"]].clear()
    if args.get("release") in GATES:
        GATES[args["release"]].set()
    return "ok"


@app.get("/__tokens")
def tokens():
    with LOCK:
        return {"access": STATE["access"], "refresh": STATE["refresh"]}


@app.get("/__log")
def log():
    with LOCK:
        return Response(json.dumps(STATE["log"]), mimetype="application/json")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--redirect", default="lumo://imgur")
    options = parser.parse_args()
    CONFIG["client_id"], CONFIG["client_secret"] = options.client.split(":", 1)
    CONFIG["user"] = options.user
    CONFIG["redirect"] = options.redirect
    reset_state()
    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    standin.serve(make_server("127.0.0.1", 0, app, threaded=True))


if __name__ == "__main__":
    sys.exit(main())
