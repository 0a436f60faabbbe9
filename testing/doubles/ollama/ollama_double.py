#!/usr/bin/env python3
"""A stand-in for a local Ollama server, for tests.

Listens on 127.0.0.1 on a free port, prints "PORT <n>" on its first output
line, records every raw request it receives and answers from a script file
that the test may rewrite at any time (it is read anew for each request).

    ollama_double.py --dir <folder>

<folder>/script.json (optional) decides the answers; <folder>/requests/ gets
one file per request, 000001.raw, 000002.raw, ... holding the exact bytes
received (request line, headers and body). See README.md beside this file.
"""
import argparse
import json
import os
import socket
import socketserver
import sys
import threading
import time

LOCK = threading.Lock()
COUNTER = [0]
SERVED = {}  # route -> number of answers already given from a list


def load_script(folder):
    path = os.path.join(folder, "script.json")
    try:
        with open(path, "rb") as f:
            return json.loads(f.read().decode("utf-8"))
    except FileNotFoundError:
        return {}


def record(folder, raw):
    with LOCK:
        COUNTER[0] += 1
        n = COUNTER[0]
    req_dir = os.path.join(folder, "requests")
    os.makedirs(req_dir, exist_ok=True)
    tmp = os.path.join(req_dir, ".%06d.tmp" % n)
    with open(tmp, "wb") as f:
        f.write(raw)
    os.replace(tmp, os.path.join(req_dir, "%06d.raw" % n))


def read_request(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return data, None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            try:
                length = int(value.strip())
            except ValueError:
                length = 0
        if name.strip().lower() == b"transfer-encoding" and b"chunked" in value.lower():
            # curl never chunks a body it knows the size of; keep it simple.
            pass
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head + b"\r\n\r\n" + rest, (head, rest)


def default_answer(script, method, path, body):
    models = script.get("models", [
        {"name": "qwen2.5:latest", "model": "qwen2.5:latest", "size": 4683087332,
         "details": {"parameter_size": "7.6B"}},
    ])
    names = {m.get("name", m.get("model")) for m in models if isinstance(m, dict)}
    try:
        request = json.loads(body.decode("utf-8")) if body else {}
    except ValueError:
        request = {}
    model = request.get("model") if isinstance(request, dict) else None
    if method == "GET" and path == "/api/tags":
        return {"status": 200, "json": {"models": models}}
    if method == "POST" and path == "/api/show":
        if model in names:
            return {"status": 200, "json": {"license": "", "details": {"format": "gguf"}}}
        return {"status": 404, "json": {"error": "model '%s' not found" % model}}
    if method == "POST" and path == "/api/generate":
        if model not in names:
            return {"status": 404, "json": {"error": "model '%s' not found" % model}}
        text = script.get("generate_response", "réponse de %s" % model)
        return {"status": 200, "json": {
            "model": model, "response": text, "done": True,
            "prompt_eval_count": script.get("prompt_eval_count", 12),
            "eval_count": script.get("eval_count", 30)}}
    return {"status": 404, "body": "404 page not found"}


def pick(script, method, path):
    routes = script.get("routes", {})
    answer = routes.get("%s %s" % (method, path))
    if answer is None:
        answer = routes.get("*")
    if isinstance(answer, list):
        # A new "epoch" in the script starts every list from its first answer.
        key = "%s|%s %s" % (script.get("epoch", ""), method, path)
        with LOCK:
            i = SERVED.get(key, 0)
            SERVED[key] = i + 1
        answer = answer[min(i, len(answer) - 1)] if answer else None
    return answer


REASONS = {200: "OK", 400: "Bad Request", 404: "Not Found", 500: "Internal Server Error"}


def send_answer(sock, answer):
    if answer.get("delay_ms"):
        time.sleep(answer["delay_ms"] / 1000.0)
    # Held until the test says so, for an order that must not hang on timing.
    if answer.get("hold_until"):
        deadline = time.monotonic() + 300
        while not os.path.exists(answer["hold_until"]) and time.monotonic() < deadline:
            time.sleep(0.02)
    if answer.get("close"):
        return
    if "raw" in answer or "raw_hex" in answer:
        raw = bytes.fromhex(answer["raw_hex"]) if "raw_hex" in answer else answer["raw"].encode("utf-8")
        sock.sendall(raw)
        return
    status = int(answer.get("status", 200))
    if "json" in answer:
        body = json.dumps(answer["json"], ensure_ascii=False).encode("utf-8")
    elif "body_hex" in answer:
        body = bytes.fromhex(answer["body_hex"])
    else:
        body = answer.get("body", "").encode("utf-8")
    headers = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Status")),
               "Content-Type: application/json; charset=utf-8"]
    chunks = answer.get("chunks")
    if chunks is not None:
        headers.append("Transfer-Encoding: chunked")
    elif not answer.get("stall_after_headers"):
        headers.append("Content-Length: %d" % len(body))
    for name, value in answer.get("headers", {}).items():
        headers.append("%s: %s" % (name, value))
    headers.append("Connection: close")
    sock.sendall(("\r\n".join(headers) + "\r\n\r\n").encode("utf-8"))
    if answer.get("stall_after_headers"):
        # Keep the connection open and silent until the client gives up.
        sock.settimeout(0.2)
        deadline = time.monotonic() + float(answer.get("stall_secs", 60))
        while time.monotonic() < deadline:
            try:
                if not sock.recv(1024):
                    return
            except socket.timeout:
                continue
            except OSError:
                return
        return
    if chunks is not None:
        pause = answer.get("chunk_delay_ms", 0) / 1000.0
        for chunk in chunks:
            data = chunk.encode("utf-8")
            sock.sendall(b"%x\r\n" % len(data) + data + b"\r\n")
            if pause:
                time.sleep(pause)
        sock.sendall(b"0\r\n\r\n")
        return
    sock.sendall(body)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        try:
            raw, parts = read_request(sock)
            record(self.server.folder, raw)
            if parts is None:
                return
            head, body = parts
            line = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
            method, path = (line + ["", ""])[:2]
            script = load_script(self.server.folder)
            answer = pick(script, method, path)
            if answer is None:
                answer = default_answer(script, method, path, body)
            send_answer(sock, answer)
        except (BrokenPipeError, ConnectionResetError):
            pass
        finally:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    os.makedirs(os.path.join(args.dir, "requests"), exist_ok=True)
    server = Server(("127.0.0.1", args.port), Handler)
    server.folder = args.dir
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    # The test ends the double by closing our standard input (or killing us).
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    # Stalled answers may still hold threads: leave at once.
    os._exit(0)


if __name__ == "__main__":
    main()
