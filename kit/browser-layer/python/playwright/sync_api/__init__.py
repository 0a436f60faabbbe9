"""The synchronous browser interface, served by a node driver over pipes.

Same names and behaviour as the calls of the usual synchronous interface
that our scripts make. `sync_playwright()` starts `node driver/driver.mjs`
(one JSON message per line each way); events (routes, page errors, console
messages, dialogs) reach their handlers on the caller's thread while a call
waits for its answer. Stopping is bounded: the driver is asked to end, then
terminated, then killed; its browser dies with it.
"""

import base64
import inspect
import json
import os
import select
import shutil
import signal
import subprocess
import time

__all__ = [
    "Browser", "BrowserContext", "BrowserType", "ConsoleMessage", "Dialog", "Error",
    "Keyboard", "Locator", "Page", "Playwright", "Request", "Route", "TimeoutError",
    "WebSocketRoute", "sync_playwright",
]

_LAYER = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
_DRIVER = os.path.join(_LAYER, "driver", "driver.mjs")
_CLOSE_WAIT = 3.0


class Error(Exception):
    def __init__(self, message="", name=None, stack=None):
        super().__init__(message)
        self._message = message
        self._name = name
        self._stack = stack

    @property
    def message(self):
        return self._message

    @property
    def name(self):
        return self._name

    @property
    def stack(self):
        return self._stack


class TimeoutError(Error):  # noqa: A001 - the interface's own name
    pass


def _is_function(expression):
    text = expression.strip()
    return text.startswith("function") or text.startswith("async ") or "=>" in text


def _handler_arity(handler):
    try:
        params = inspect.signature(handler).parameters.values()
    except (TypeError, ValueError):
        return 1
    if any(p.kind == p.VAR_POSITIONAL for p in params):
        return 2
    return sum(1 for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD))


def _drop_none(**values):
    return {k: v for k, v in values.items() if v is not None}


class _Connection:
    def __init__(self):
        node = shutil.which("node")
        if node is None:
            raise Error("node introuvable")
        if not os.path.isfile(_DRIVER):
            raise Error("pilote du navigateur introuvable")
        try:
            # Same process group as the caller: whoever stops the caller's
            # group stops the driver too.
            self._proc = subprocess.Popen(
                [node, _DRIVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL, close_fds=True)
        except OSError as exc:
            raise Error(str(exc)) from None
        self._out = self._proc.stdout.fileno()
        self._buffer = b""
        self._next = 0
        self._pending = set()
        self._answers = {}
        self._listeners = {}
        self._closed = False

    # -- messages
    def _write(self, message):
        if self._closed:
            raise Error("Target closed")
        try:
            self._proc.stdin.write((json.dumps(message) + "\n").encode("utf-8"))
            self._proc.stdin.flush()
        except (BrokenPipeError, OSError, ValueError):
            self._closed = True
            raise Error("Target closed") from None

    def notify(self, method, params):
        try:
            self._write({"method": method, "params": params})
        except Error:
            pass

    def call(self, method, params, bound=None):
        self._next += 1
        ident = self._next
        self._pending.add(ident)
        try:
            self._write({"id": ident, "method": method, "params": params})
            deadline = None if bound is None else time.monotonic() + bound
            while ident not in self._answers:
                self._dispatch(self._read_message(deadline))
        finally:
            self._pending.discard(ident)
        answer = self._answers.pop(ident)
        error = answer.get("error")
        if error is not None:
            kind = TimeoutError if error.get("name") == "TimeoutError" else Error
            raise kind(error.get("message", ""), error.get("name"), error.get("stack"))
        return answer.get("result")

    def _read_message(self, deadline):
        while True:
            cut = self._buffer.find(b"\n")
            if cut >= 0:
                line, self._buffer = self._buffer[:cut], self._buffer[cut + 1:]
                try:
                    return json.loads(line.decode("utf-8"))
                except ValueError:
                    continue
            wait = None
            if deadline is not None:
                wait = deadline - time.monotonic()
                if wait <= 0:
                    raise TimeoutError("delai depasse")
            ready, _, _ = select.select([self._out], [], [], wait)
            if not ready:
                continue
            chunk = os.read(self._out, 65536)
            if not chunk:
                self._closed = True
                raise Error("Target closed")
            self._buffer += chunk

    def _dispatch(self, message):
        if "id" in message:
            if message["id"] in self._pending:
                self._answers[message["id"]] = message
            return
        listener = self._listeners.get(message.get("page") or message.get("target"))
        if listener is not None:
            listener(message)

    def listen(self, handle, fn):
        self._listeners[handle] = fn

    # -- end
    def stop(self):
        if self._proc.poll() is None:
            try:
                self._proc.stdin.close()
            except OSError:
                pass
            for sig, wait in ((None, 2.0), (signal.SIGTERM, 1.0), (signal.SIGKILL, 2.0)):
                if sig is not None:
                    try:
                        self._proc.send_signal(sig)
                    except OSError:
                        pass
                try:
                    self._proc.wait(wait)
                    break
                except subprocess.TimeoutExpired:
                    continue
        self._closed = True
        try:
            self._proc.stdout.close()
        except OSError:
            pass


class Request:
    def __init__(self, data):
        self._data = data

    @property
    def url(self):
        return self._data.get("url", "")

    @property
    def method(self):
        return self._data.get("method", "GET")

    @property
    def resource_type(self):
        return self._data.get("resourceType", "")


class Route:
    def __init__(self, conn, handle, request):
        self._conn = conn
        self._handle = handle
        self._request = request

    @property
    def request(self):
        return self._request

    def fulfill(self, status=None, headers=None, body=None, json=None, path=None,
                content_type=None, response=None):
        if json is not None:
            body = _json_text(json)
            content_type = content_type or "application/json"
        if path is not None:
            with open(path, "rb") as handle:
                body = handle.read()
        if isinstance(body, str):
            body = body.encode("utf-8")
        params = _drop_none(route=self._handle, status=status, headers=headers,
                            contentType=content_type)
        if body is not None:
            params["body"] = base64.b64encode(body).decode("ascii")
        self._conn.notify("routeFulfill", params)

    def abort(self, error_code=None):
        self._conn.notify("routeAbort", _drop_none(route=self._handle, errorCode=error_code))

    def continue_(self, **_overrides):
        self._conn.notify("routeContinue", {"route": self._handle})

    def fallback(self, **_overrides):
        self.continue_()


def _json_text(value):
    return json.dumps(value)


class WebSocketRoute:
    def __init__(self, conn, handle, url):
        self._conn = conn
        self._handle = handle
        self._url = url

    @property
    def url(self):
        return self._url

    def close(self, code=None, reason=None):
        self._conn.notify("webSocketClose", _drop_none(route=self._handle, code=code,
                                                        reason=reason))


class ConsoleMessage:
    def __init__(self, data):
        self._data = data

    @property
    def type(self):
        return self._data.get("type", "log")

    @property
    def text(self):
        return self._data.get("text", "")


class Dialog:
    def __init__(self, conn, data):
        self._conn = conn
        self._data = data

    @property
    def type(self):
        return self._data.get("type", "alert")

    @property
    def message(self):
        return self._data.get("message", "")

    def dismiss(self):
        self._conn.notify("dialogDismiss", {"dialog": self._data["dialog"]})

    def accept(self, prompt_text=None):
        self._conn.notify("dialogAccept", _drop_none(dialog=self._data["dialog"],
                                                     promptText=prompt_text))


class Keyboard:
    def __init__(self, page):
        self._page = page

    def press(self, key, delay=None):
        self._page._call("keyboardPress", key=key, delay=delay)

    def down(self, key):
        self._page._call("keyboardDown", key=key)

    def up(self, key):
        self._page._call("keyboardUp", key=key)


class Locator:
    def __init__(self, page, selector):
        self._page = page
        self._selector = selector

    def _call(self, method, **params):
        return self._page._call(method, selector=self._selector, **params)

    @property
    def first(self):
        return Locator(self._page, self._selector + " >> nth=0")

    @property
    def last(self):
        return Locator(self._page, self._selector + " >> nth=-1")

    def nth(self, index):
        return Locator(self._page, f"{self._selector} >> nth={int(index)}")

    def locator(self, selector):
        return Locator(self._page, f"{self._selector} >> {selector}")

    def count(self):
        return self._call("locatorCount")

    def is_visible(self, timeout=None):
        return self._call("locatorIsVisible")

    def inner_text(self, timeout=None):
        return self._call("locatorInnerText", timeout=timeout)

    def text_content(self, timeout=None):
        return self._call("locatorTextContent", timeout=timeout)

    def click(self, timeout=None, **_options):
        self._call("locatorClick", timeout=timeout)

    def fill(self, value, timeout=None, **_options):
        self._call("locatorFill", value=value, timeout=timeout)

    def scroll_into_view_if_needed(self, timeout=None):
        self._call("locatorScrollIntoViewIfNeeded", timeout=timeout)

    def evaluate(self, expression, arg=None, timeout=None):
        source = expression if _is_function(expression) else f"() => ({expression})"
        return self._call("locatorEvaluate", expression=source, arg=arg, timeout=timeout)

    def screenshot(self, type=None, timeout=None, **_options):  # noqa: A002
        data = self._call("locatorScreenshot", type=type, timeout=timeout)
        return base64.b64decode(data)


class Page:
    def __init__(self, conn, handle, context):
        self._conn = conn
        self._handle = handle
        self._context = context
        self._listeners = {}
        self.keyboard = Keyboard(self)
        conn.listen(handle, self._on_event)

    def _call(self, method, **params):
        return self._conn.call(method, _drop_none(page=self._handle, **params))

    @property
    def context(self):
        return self._context

    # -- events
    def on(self, event, handler):
        self._listeners.setdefault(event, []).append(handler)

    def remove_listener(self, event, handler):
        handlers = self._listeners.get(event, [])
        if handler in handlers:
            handlers.remove(handler)

    def _emit(self, event, value):
        for handler in list(self._listeners.get(event, [])):
            try:
                handler(value)
            except Exception:  # a failing listener does not break the call
                pass

    def _on_event(self, message):
        kind = message.get("event")
        if kind == "pageerror":
            data = message.get("error") or {}
            self._emit("pageerror", Error(data.get("message", ""), data.get("name"),
                                          data.get("stack")))
        elif kind == "console":
            self._emit("console", ConsoleMessage(message))
        elif kind == "dialog":
            dialog = Dialog(self._conn, message)
            if self._listeners.get("dialog"):
                self._emit("dialog", dialog)
            else:
                dialog.dismiss()

    # -- calls
    def set_default_timeout(self, timeout):
        self._conn.call("setDefaultTimeout", {"target": self._handle, "timeout": timeout})

    def goto(self, url, timeout=None, wait_until=None, **_options):
        return self._call("goto", url=url, timeout=timeout, waitUntil=wait_until)

    def set_content(self, html, timeout=None, wait_until=None):
        self._call("setContent", html=html, timeout=timeout, waitUntil=wait_until)

    def evaluate(self, expression, arg=None):
        function = _is_function(expression)
        return self._conn.call("evaluate", {"page": self._handle, "expression": expression,
                                            "isFunction": function, "arg": arg})

    def wait_for_timeout(self, timeout):
        self._call("waitForTimeout", timeout=timeout)

    def screenshot(self, type=None, full_page=None, timeout=None, **_options):  # noqa: A002
        data = self._call("screenshot", type=type, fullPage=full_page, timeout=timeout)
        return base64.b64decode(data)

    def locator(self, selector):
        return Locator(self, selector)


class BrowserContext:
    def __init__(self, conn, handle):
        self._conn = conn
        self._handle = handle
        self._routes = {}
        self._socket_routes = {}
        self._pages = []
        conn.listen(handle, self._on_event)

    @property
    def pages(self):
        return list(self._pages)

    def set_default_timeout(self, timeout):
        self._conn.call("setDefaultTimeout", {"target": self._handle, "timeout": timeout})

    def set_default_navigation_timeout(self, timeout):
        self._conn.call("setDefaultNavigationTimeout",
                        {"target": self._handle, "timeout": timeout})

    def route(self, url, handler):
        key = str(len(self._routes) + 1)
        self._routes[key] = handler
        self._conn.call("route", {"target": self._handle, "url": url, "handler": key})

    def route_web_socket(self, url, handler):
        key = str(len(self._socket_routes) + 1)
        self._socket_routes[key] = handler
        self._conn.call("routeWebSocket", {"target": self._handle, "url": url, "handler": key})

    def _on_event(self, message):
        if message.get("event") == "websocket":
            socket = WebSocketRoute(self._conn, message["route"], message.get("url", ""))
            handler = self._socket_routes.get(message.get("handler"))
            try:
                if handler is not None:
                    handler(socket)
            except Exception:
                socket.close()
            return
        if message.get("event") != "route":
            return
        route = Route(self._conn, message["route"], Request(message.get("request") or {}))
        handler = self._routes.get(message.get("handler"))
        if handler is None:
            route.continue_()
            return
        try:
            if _handler_arity(handler) >= 2:
                handler(route, route.request)
            else:
                handler(route)
        except Exception:
            route.abort()

    def new_page(self):
        handle = self._conn.call("newPage", {"context": self._handle})
        page = Page(self._conn, handle, self)
        self._pages.append(page)
        return page

    def close(self):
        self._conn.call("closeContext", {"context": self._handle}, bound=_CLOSE_WAIT)


class Browser:
    def __init__(self, conn, handle):
        self._conn = conn
        self._handle = handle

    def new_context(self, viewport=None, java_script_enabled=None, service_workers=None,
                    offline=None, accept_downloads=None, bypass_csp=None, **_options):
        options = _drop_none(viewport=viewport, javaScriptEnabled=java_script_enabled,
                             serviceWorkers=service_workers, offline=offline,
                             acceptDownloads=accept_downloads, bypassCSP=bypass_csp)
        handle = self._conn.call("newContext", {"browser": self._handle, "options": options})
        return BrowserContext(self._conn, handle)

    def new_page(self, **options):
        return self.new_context(**options).new_page()

    def close(self):
        self._conn.call("closeBrowser", {"browser": self._handle}, bound=_CLOSE_WAIT)


class BrowserType:
    def __init__(self, conn):
        self._conn = conn

    @property
    def name(self):
        return "chromium"

    def launch(self, headless=None, args=None, timeout=None, executable_path=None, **_options):
        handle = self._conn.call("launch", _drop_none(headless=headless, args=args,
                                                      timeout=timeout))
        return Browser(self._conn, handle)


class Playwright:
    def __init__(self, conn):
        self._conn = conn
        self.chromium = BrowserType(conn)

    def stop(self):
        self._conn.stop()


class PlaywrightContextManager:
    def __init__(self):
        self._playwright = None

    def start(self):
        self._playwright = Playwright(_Connection())
        return self._playwright

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        if self._playwright is not None:
            self._playwright.stop()


def sync_playwright():
    return PlaywrightContextManager()
