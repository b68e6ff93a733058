#!/usr/bin/env python3
"""Loopback stand-in of Weibo's picture-upload service.

Usage: weibo_server.py --cookie-name NAME --cookie VALUE
Prints its port on the first line of standard output, then serves until killed.

POST /interface/pic_upload.php is checked the way the service is relied on:
  - the query, taken raw from the request line, must be exactly
    "&mime=image%2Fjpeg&data=base64&url=0&markpos=1&logo=&nick=0&marks=1&app=miniblog"
    (answer 400 otherwise);
  - exactly one Cookie header, exactly "NAME=VALUE" with the account cookie
    that the key server hands out; any other cookie is an expired login,
    answered 200 with a page that carries "retcode=6102" and no pid;
  - a multipart/form-data body of exactly one part, named "pic1", with a file
    name, holding JPEG, PNG or GIF bytes (answer 400 otherwise).
A good upload is answered 200 with the service's preamble followed by its JSON,
in which the pid is followed by the member "name". The pid is made from the
bytes (32 characters; the 22nd is "g" for a GIF, "j" otherwise), so the same
image always gets the same pid.

Test control (JSON bodies):
  POST /__next    {"fault": NAME} spoils the next upload answer (queued, one
                  per upload): "no_pid" (200, preamble and JSON without pid),
                  "server_error" (502 with a text body), "reset" (the
                  connection is reset in the middle of the answer), "delay" (a good
                  answer half a second late), "echo" (200, no pid, the
                  received Cookie header echoed in the page)
  POST /__values  {"cookie": VALUE} the account cookie accepted from now on
  POST /__clear   drops the log and the queued faults
  GET  /__log     the uploads so far: query, cookies (the Cookie headers),
                  parts ([{name, filename, length}]), status, pid
"""

import argparse
import hashlib
import json
import os
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin import Server, abortive_close, serve  # noqa: E402

EXPECTED_QUERY = "&mime=image%2Fjpeg&data=base64&url=0&markpos=1&logo=&nick=0&marks=1&app=miniblog"
PREAMBLE = ('<meta http-equiv="Content-Type" content="text/html; charset=utf-8" />'
            '<script type="text/javascript">document.domain="sina.com.cn";</script>\n')
LOCK = threading.Lock()
LOG = []
FAULTS = []
STATE = {"cookie_name": "", "cookie": ""}


def image_kind(data):
    if data.startswith(b"\xff\xd8\xff"):
        return "jpeg"
    if data.startswith(b"\x89PNG\r\n\x1a\n"):
        return "png"
    if data.startswith(b"GIF87a") or data.startswith(b"GIF89a"):
        return "gif"
    return None


def make_pid(data, kind):
    digest = hashlib.sha1(data).hexdigest()
    return "006" + digest[:18] + ("g" if kind == "gif" else "j") + digest[18:28]


def parse_multipart(content_type, body):
    """[(headers dict, content bytes)] or None when the body is not well formed."""
    match = re.match(r'multipart/form-data;\s*boundary=("?)([^";]+)\1\s*$', content_type or "")
    if not match:
        return None
    delimiter = b"--" + match.group(2).encode("latin-1")
    if not body.startswith(delimiter):
        return None
    parts = []
    for chunk in body.split(b"\r\n" + delimiter)[0:]:
        if chunk.startswith(delimiter):
            chunk = chunk[len(delimiter):]
        if chunk.startswith(b"--"):
            break
        if not chunk.startswith(b"\r\n"):
            return None
        head, sep, content = chunk[2:].partition(b"\r\n\r\n")
        if not sep:
            return None
        headers = {}
        for line in head.split(b"\r\n"):
            name, colon, value = line.decode("utf-8", "replace").partition(":")
            if not colon:
                return None
            headers[name.strip().lower()] = value.strip()
        parts.append((headers, content))
    return parts


def disposition_params(value):
    """The parameters of a Content-Disposition value; quoted values end at the next quote."""
    kind, _, rest = value.partition(";")
    if kind.strip().lower() != "form-data":
        return None
    params = {}
    for match in re.finditer(r'\s*([A-Za-z*]+)=(?:"([^"]*)"|([^;\s]*))\s*(;|$)', rest):
        params[match.group(1).lower()] = match.group(2) if match.group(2) is not None else match.group(3)
    return params


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="text/html; charset=utf-8"):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/__log":
            with LOCK:
                return self.reply(200, json.dumps(LOG), "application/json")
        self.reply(404, "not found")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        if self.path in ("/__next", "/__values", "/__clear"):
            with LOCK:
                if self.path == "/__next":
                    FAULTS.append(json.loads(body)["fault"])
                elif self.path == "/__values":
                    STATE["cookie"] = json.loads(body)["cookie"]
                else:
                    LOG.clear()
                    FAULTS.clear()
            return self.reply(200, "{}", "application/json")
        path, _, query = self.path.partition("?")
        if path != "/interface/pic_upload.php":
            return self.reply(404, "not found")
        self.upload(query, body)

    def upload(self, query, body):
        cookies = self.headers.get_all("Cookie") or []
        entry = {"query": query, "cookies": cookies, "parts": [], "status": None, "pid": None}
        with LOCK:
            LOG.append(entry)
            fault = FAULTS.pop(0) if FAULTS else None
            expected_cookie = "%s=%s" % (STATE["cookie_name"], STATE["cookie"])

        def answer(status, text):
            entry["status"] = status
            self.reply(status, text)

        if fault == "reset":
            entry["status"] = 0
            # Part of an answer, then an abortive close: the client sees a
            # broken answer (a reset before any answer would be sent again by
            # the client on a fresh connection, as HTTP clients do).
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + PREAMBLE.encode())
            self.wfile.flush()
            return abortive_close(self)
        if fault == "server_error":
            return answer(502, "Bad Gateway")
        if query != EXPECTED_QUERY:
            return answer(400, "bad query")
        parts = parse_multipart(self.headers.get("Content-Type"), body)
        if parts is None:
            return answer(400, "bad multipart body")
        for headers, content in parts:
            params = disposition_params(headers.get("content-disposition", "")) or {}
            entry["parts"].append({"name": params.get("name"), "filename": params.get("filename"),
                                   "length": len(content)})
        if len(parts) != 1 or entry["parts"][0]["name"] != "pic1" or entry["parts"][0]["filename"] is None:
            return answer(400, "one file part pic1 expected")
        kind = image_kind(parts[0][1])
        if kind is None:
            return answer(400, "not an image")
        if fault == "echo":
            return answer(200, PREAMBLE + "<p>Request with cookie %s refused</p>" % "; ".join(cookies))
        if len(cookies) != 1 or cookies[0] != expected_cookie:
            return answer(200, '<script>location.replace("https://login.weibo.test/?retcode=6102");</script>')
        if fault == "no_pid":
            return answer(200, PREAMBLE + '{"code":"A20001","data":{"count":-1,"data":"fail"}}')
        if fault == "delay":
            time.sleep(0.5)
        pid = make_pid(parts[0][1], kind)
        entry["pid"] = pid
        answer(200, PREAMBLE + '{"code":"A00006","data":{"count":1,"data":"ok","pics":{"pic_1":{'
               '"width":16,"size":%d,"ret":1,"height":16,"pid":"%s","name":"pic1"}}}}' % (len(parts[0][1]), pid))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cookie-name", required=True)
    parser.add_argument("--cookie", required=True)
    args = parser.parse_args()
    STATE["cookie_name"], STATE["cookie"] = args.cookie_name, args.cookie
    serve(Server(("127.0.0.1", 0), Handler))


if __name__ == "__main__":
    sys.exit(main())
