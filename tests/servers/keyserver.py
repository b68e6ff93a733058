#!/usr/bin/env python3
"""Loopback stand-in of the key server.

Usage: keyserver.py --common-key KEY
Prints its port on the first line of standard output, then serves until killed.
Its AES-256-CBC comes from the `cryptography` package, so the client's own
cipher code is checked against another implementation.

Cipher texts: 16 random letters/digits (the CBC vector, as ASCII bytes) followed
by the standard Base64 of the PKCS#7-padded cipher bytes.

Endpoints (POST, raw body):
  /Lumo/key/v1/set           body: cipher text under the common key of
                             {"id": ..., "clientKey": ...}; answers a cipher text
                             under that client key of {"state": "success",
                             "serverKey": <new 32-character key>}
  /Lumo/wb/v1/cookie/get     authenticated; {"state", "cookie" (encrypted), "expire"}
  /Lumo/Imgur/v1/getAppKey   authenticated; {"state", "id", "secret"} (encrypted)
  /Lumo/Flickr/v1/getAppKey  authenticated; likewise
  /Lumo/Qiniu/v1/getHosts    authenticated; {"state", "host" (encrypted lines)}

An authenticated body is the JSON {"id": ..., "verification": ...}; the
verification must decrypt under the identity's registered client key to the
current Unix time (within five minutes). Otherwise the answer is
{"state": "invalid_secret_key"}.

Test control (JSON bodies):
  POST /__next     {"fault": NAME} spoils the next answer of the server:
                   "server_error" (500 with a text body), "non_json" (200 with
                   HTML), "bad_base64" (encrypted members that are not Base64),
                   "wrong_key" (encrypted under another key), "invalid_state"
                   (state "invalid_secret_key" with otherwise good members),
                   "expire_string" (the cookie's expiry as a string),
                   "forget" (the identity is unknown)
  POST /__values   sets the served values: cookie, expire, imgur, flickr (pairs),
                   hosts (a text)
  GET  /__log      the requests so far: path, body, and for registrations the
                   decrypted id and client key
"""

import argparse
import base64
import json
import os
import secrets
import string
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin import Server, serve  # noqa: E402

ALPHABET = string.ascii_letters + string.digits
LOCK = threading.Lock()
LOG = []
IDENTITIES = {}  # id -> (client key, server key)
NEXT_FAULT = []
VALUES = {
    "cookie": "SUB=weibo-cookie-value",
    "expire": 1999999999.5,
    "imgur": ["imgur-client-id", "imgur-client-secret"],
    "flickr": ["flickr-api-key", "flickr-secret"],
    "hosts": "https://up-a.example.test/\nnot a url\nhttps://up-b.example.test/",
}
COMMON_KEY = ""  # --common-key KEY


def random_text(n):
    return "".join(secrets.choice(ALPHABET) for _ in range(n))


def encrypt(plain, key):
    iv = random_text(16)
    padder = padding.PKCS7(128).padder()
    data = padder.update(plain.encode("utf-8")) + padder.finalize()
    enc = Cipher(algorithms.AES(key.encode("utf-8")), modes.CBC(iv.encode("ascii"))).encryptor()
    return iv + base64.b64encode(enc.update(data) + enc.finalize()).decode("ascii")


def decrypt(text, key):
    """The plain text, or None."""
    if len(text) <= 16 or len(key.encode("utf-8")) != 32:
        return None
    iv = text[:16]
    try:
        raw = base64.b64decode(text[16:].replace(iv, ""), validate=True)
        dec = Cipher(algorithms.AES(key.encode("utf-8")), modes.CBC(iv.encode("ascii"))).decryptor()
        padded = dec.update(raw) + dec.finalize()
        unpadder = padding.PKCS7(128).unpadder()
        return (unpadder.update(padded) + unpadder.finalize()).decode("utf-8")
    except Exception:
        return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/__log":
            with LOCK:
                self.reply(200, json.dumps(LOG))
        else:
            self.reply(404, "{}")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace")
        if self.path == "/__next":
            with LOCK:
                NEXT_FAULT.append(json.loads(body)["fault"])
            return self.reply(200, "{}")
        if self.path == "/__values":
            with LOCK:
                VALUES.update(json.loads(body))
            return self.reply(200, "{}")

        entry = {"path": self.path, "body": body}
        with LOCK:
            LOG.append(entry)
            fault = NEXT_FAULT.pop(0) if NEXT_FAULT else None
        if fault == "server_error":
            return self.reply(500, "Internal Server Error", "text/plain")
        if fault == "non_json":
            return self.reply(200, "<html><body>maintenance</body></html>", "text/html")
        if self.path == "/Lumo/key/v1/set":
            return self.register(body, entry, fault)
        members = {
            "/Lumo/wb/v1/cookie/get": self.cookie_members,
            "/Lumo/Imgur/v1/getAppKey": lambda: self.app_key_members("imgur"),
            "/Lumo/Flickr/v1/getAppKey": lambda: self.app_key_members("flickr"),
            "/Lumo/Qiniu/v1/getHosts": lambda: {"host": VALUES["hosts"]},
        }.get(self.path)
        if members is None:
            return self.reply(404, json.dumps({"state": "not_found"}))
        server_key = self.authenticate(body, fault)
        if server_key is None:
            return self.reply(200, json.dumps({"state": "invalid_secret_key"}))
        answer = {"state": "invalid_secret_key" if fault == "invalid_state" else "success"}
        for name, value in members().items():
            if name == "expire":
                answer[name] = str(value) if fault == "expire_string" else value
            elif fault == "bad_base64":
                answer[name] = random_text(16) + "!!not*base64!!"
            elif fault == "wrong_key":
                answer[name] = encrypt(value, random_text(32))
            else:
                answer[name] = encrypt(value, server_key)
        self.reply(200, json.dumps(answer))

    def cookie_members(self):
        return {"cookie": VALUES["cookie"], "expire": VALUES["expire"]}

    def app_key_members(self, service):
        key_id, secret = VALUES[service]
        return {"id": key_id, "secret": secret}

    def register(self, body, entry, fault):
        plain = decrypt(body, COMMON_KEY)
        try:
            request = json.loads(plain) if plain is not None else None
            identity, client_key = request["id"], request["clientKey"]
        except Exception:
            return self.reply(400, json.dumps({"state": "bad_request"}))
        if not isinstance(identity, str) or not isinstance(client_key, str) or len(client_key) != 32:
            return self.reply(400, json.dumps({"state": "bad_request"}))
        server_key = random_text(32)
        with LOCK:
            IDENTITIES[identity] = (client_key, server_key)
            entry["id"] = identity
            entry["clientKey"] = client_key
            entry["serverKey"] = server_key
        answer = json.dumps({"state": "success", "serverKey": server_key})
        if fault == "wrong_key":
            return self.reply(200, encrypt(answer, random_text(32)), "text/plain")
        if fault == "bad_base64":
            return self.reply(200, random_text(16) + "%%%", "text/plain")
        self.reply(200, encrypt(answer, client_key), "text/plain")

    def authenticate(self, body, fault):
        """The identity's server key when the request proves the identity."""
        try:
            request = json.loads(body)
            identity, verification = request["id"], request["verification"]
        except Exception:
            return None
        with LOCK:
            if fault == "forget":
                IDENTITIES.pop(identity, None)
            keys = IDENTITIES.get(identity)
        if keys is None:
            return None
        stamp = decrypt(verification, keys[0])
        if stamp is None or not stamp.isdigit() or abs(int(stamp) - time.time()) > 300:
            return None
        return keys[1]


def main():
    global COMMON_KEY
    parser = argparse.ArgumentParser()
    parser.add_argument("--common-key", required=True)
    COMMON_KEY = parser.parse_args().common_key
    serve(Server(("127.0.0.1", 0), Handler))


if __name__ == "__main__":
    sys.exit(main())
