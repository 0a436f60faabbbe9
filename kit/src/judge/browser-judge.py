#!/usr/bin/env python3
"""Juge navigateur de Corvane.

Charge une page HTML (ou un petit site statique) dans Chromium sans tête,
refuse toute requête réseau, exécute un contrat de test déclaratif et
imprime un seul reçu JSON.

Trois règles :
- seul le contrat déclaratif est accepté : aucun code de l'appelant ne
  s'exécute ici ;
- rien n'est conservé : ni HTML, ni test, ni capture ; aucun fichier écrit ;
- aucun texte de la page (messages d'erreur, piles d'appels, contenu) ne
  sort : le reçu ne porte que des comptes et un code d'échec.
"""

import base64
import io
import json
import math
import mimetypes
import os
import re
import signal
import sys
import time
import urllib.parse

SCHEMA = "corvane.browser-tests.v1"
WEB_SCHEMA = "corvane.web-tests.v1"
RESULT_SCHEMA = "corvane.browser-judge-result.v1"
STATIC_SCHEMA = "corvane.static-site.v1"
GAME_SCHEMA = "corvane.game.v1"

MAX_HTML_BYTES = 2_000_000
MAX_STATIC_DOCUMENT_BYTES = 40_000_000
MAX_TEST_BYTES = 65_536
MAX_STEPS = 48
MAX_CAPTURES = 8
MAX_STATIC_FILES = 32
MAX_STATIC_FILE_BYTES = 2_000_000
MAX_STATIC_TOTAL_BYTES = 8_000_000
MAX_STATIC_NAME = 180
MAX_SNAPSHOT_CHARS = 65_536
MAX_JSON_ARG_CHARS = 2048
MAX_PREVIEW_BYTES = 1_000_000
SAMPLE_PIXELS = 50_000
ACTION_TIMEOUT_MS = 5000
PREVIEW_TIMEOUT_MS = 2000
DEADLINE_GRACE_MS = 3000
# The browser's start and the first load of its page share one generous
# bound: a loaded machine or a heavy page may take seconds there, and a run
# that never got its page loaded did not happen. The scenario's own clock
# starts once the page is ready to be driven. The caller's limit bounds the
# whole run, at most the shared bound and 20 s more; closing the browser
# gets the last part of it. The caller passes both through the environment.
LAUNCH_BOUND_MS = 60_000
RUN_CAP_MS = 20_000
CLOSE_ALLOWANCE_MS = 3000
LAUNCH_BOUND_ENV = "CORVANE_BROWSER_LAUNCH_MS"
LIMIT_ENV = "CORVANE_BROWSER_LIMIT_MS"

SAFE_KEYS = ("ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Space", "Enter", "Escape",
             "KeyA", "KeyD", "KeyS", "KeyW")
ALLOWED_BRIDGE_METHODS = ("reset", "step", "input")
COMPARISONS = ("eq", "ne", "gt", "gte", "lt", "lte")
CAPTURE_RE = re.compile(r"[A-Za-z][A-Za-z0-9_-]{0,31}", re.ASCII)
PATH_RE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(?:\.(?:[A-Za-z_][A-Za-z0-9_]*|[0-9]+))*", re.ASCII)
STATIC_NAME_RE = re.compile(r"[A-Za-z0-9_./ -]+", re.ASCII)

CHECK_OPS = ("selector_visible", "selector_count", "text_contains", "canvas_nonblank",
             "canvas_expect_changed", "bridge_expect")
WEB_CHECK_OPS = ("page_no_horizontal_overflow", "element_unclipped", "text_equals")
ACTION_OPS = ("canvas_capture", "key_press", "key_down", "key_up", "wait", "bridge_call",
              "bridge_capture")
WEB_ACTION_OPS = ("click", "fill")
BEHAVIOR_OPS = ("canvas_expect_changed", "bridge_expect")
CAPTURE_OPS = ("canvas_capture", "bridge_capture")

# A name under the top-level domain kept for invalid names: never a real host.
SITE_ORIGIN = "https://site.corvane.invalid"
BROWSER_ARGS = ["--disable-background-networking", "--disable-component-update",
                "--disable-default-apps", "--disable-extensions", "--disable-sync",
                "--metrics-recording-only", "--no-first-run"]


class Refusal(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


class HardDeadline(BaseException):
    """Raised by the timer, or before a step once the scenario's time is up:
    a BaseException, so no handler below swallows it."""

    def __init__(self, by_timer=False):
        super().__init__()
        self.by_timer = by_timer


class StepError(Exception):
    pass


def new_receipt():
    return {
        "schema": RESULT_SCHEMA, "eligible": False, "loaded": False, "success": False,
        "passed": 0, "total": 0, "failure_code": "unknown", "network_attempts_blocked": 0,
        "page_errors": 0, "console_errors": 0, "raw_content_stored": False,
        "screenshot_stored": False,
    }


def emit(receipt):
    sys.stdout.write(json.dumps(receipt, separators=(",", ":"), ensure_ascii=True) + "\n")
    sys.stdout.flush()


# ---------------------------------------------------------------- arguments

def parse_arguments(argv):
    if len(argv) < 2 or any(a.startswith("--") for a in argv[:2]):
        return None
    flags = set()
    for flag in argv[2:]:
        if flag not in ("--preview", "--static-site") or flag in flags:
            return None
        flags.add(flag)
    return argv[0], argv[1], "--preview" in flags, "--static-site" in flags


# ---------------------------------------------------------------- values

def is_int(value):
    return type(value) is int


def is_number(value):
    return (type(value) is int or type(value) is float) and math.isfinite(value)


def short_text(value, limit=160):
    return isinstance(value, str) and 0 < len(value) <= limit and "\x00" not in value


def json_chars(value):
    return len(json.dumps(value, ensure_ascii=True))


def refuse_constant(_name):
    raise ValueError("not JSON")


def load_json(text):
    return json.loads(text, parse_constant=refuse_constant)


def bound_from_env(name, default):
    """Milliseconds from the environment, within 1..default; else the default."""
    try:
        value = int(os.environ.get(name, ""), 10)
    except ValueError:
        return default
    return value if 0 < value <= default else default


def read_limited(path, limit):
    try:
        with open(path, "rb") as handle:
            data = handle.read(limit + 1)
    except OSError:
        raise Refusal("input_unreadable") from None
    if len(data) > limit:
        raise Refusal("input_too_large")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise Refusal("input_unreadable") from None


# ---------------------------------------------------------------- static site

def static_name_ok(name):
    if not isinstance(name, str) or not 0 < len(name) <= MAX_STATIC_NAME:
        return False
    if not STATIC_NAME_RE.fullmatch(name):
        return False
    return all(segment and not segment.startswith(".") for segment in name.split("/"))


def read_static_snapshot(text):
    try:
        data = load_json(text)
    except ValueError:
        raise Refusal("input_unreadable") from None
    if (not isinstance(data, dict) or set(data) != {"schema", "entrypoint", "files"}
            or data["schema"] != STATIC_SCHEMA or not isinstance(data["files"], dict)
            or not 1 <= len(data["files"]) <= MAX_STATIC_FILES
            or not isinstance(data["entrypoint"], str)
            or data["entrypoint"] not in data["files"]):
        raise Refusal("invalid_static_snapshot")
    files = {}
    total = 0
    for name, values in data["files"].items():
        if not static_name_ok(name):
            raise Refusal("invalid_static_path")
        if (not isinstance(values, list) or len(values) > MAX_STATIC_FILE_BYTES
                or not all(is_int(v) and 0 <= v <= 255 for v in values)):
            raise Refusal("invalid_static_bytes")
        total += len(values)
        if total > MAX_STATIC_TOTAL_BYTES:
            raise Refusal("static_snapshot_too_large")
        files[name] = bytes(values)
    return data["entrypoint"], files


# ---------------------------------------------------------------- contract

def capture_name_ok(value):
    return short_text(value, 32) and CAPTURE_RE.fullmatch(value) is not None


def bridge_path_ok(value):
    return short_text(value, 160) and PATH_RE.fullmatch(value) is not None


def int_in(step, key, low, high, default, check):
    value = step.get(key, default)
    if not is_int(value) or not low <= value <= high:
        raise Refusal("invalid_" + check)
    return value


def need_selector(step):
    if not short_text(step.get("selector")):
        raise Refusal("invalid_selector")
    return step["selector"]


def need_value(step):
    if not short_text(step.get("value"), 240):
        raise Refusal("invalid_value")
    return step["value"]


def need_key(step):
    key = step.get("key")
    if not short_text(key, 32):
        raise Refusal("invalid_key")
    if key not in SAFE_KEYS:
        raise Refusal("unsupported_key")
    return key


def validate_step(step, web):
    if not isinstance(step, dict):
        raise Refusal("invalid_step")
    op = step.get("op")
    if not short_text(op, 48):
        raise Refusal("invalid_op")
    allowed = CHECK_OPS + ACTION_OPS + ((WEB_CHECK_OPS + WEB_ACTION_OPS) if web else ())
    if op not in allowed:
        raise Refusal("unsupported_op")
    out = {"op": op}
    if op in ("selector_visible", "element_unclipped", "click", "canvas_nonblank",
              "canvas_capture", "canvas_expect_changed", "selector_count", "text_contains",
              "text_equals", "fill"):
        out["selector"] = need_selector(step)
    if op == "selector_count":
        out["min"] = int_in(step, "min", 0, 1000, 0, "min")
        out["max"] = int_in(step, "max", 0, 1000, 1000, "max")
        if out["min"] > out["max"]:
            raise Refusal("invalid_count_range")
    elif op in ("text_contains", "text_equals", "fill"):
        out["value"] = need_value(step)
    elif op == "canvas_nonblank":
        out["min_unique_colors"] = int_in(step, "min_unique_colors", 2, 256, 3,
                                          "min_unique_colors")
    elif op == "canvas_capture":
        if not capture_name_ok(step.get("name")):
            raise Refusal("invalid_capture")
        out["name"] = step["name"]
    elif op == "canvas_expect_changed":
        if not capture_name_ok(step.get("capture")):
            raise Refusal("invalid_capture")
        out["capture"] = step["capture"]
        ratio = step.get("min_changed_ratio", 0.002)
        if not is_number(ratio) or not 0.0001 <= ratio <= 1.0:
            raise Refusal("invalid_min_changed_ratio")
        out["min_changed_ratio"] = ratio
    elif op == "key_press":
        out["key"] = need_key(step)
        out["delay_ms"] = int_in(step, "delay_ms", 0, 500, 0, "delay_ms")
    elif op in ("key_down", "key_up"):
        out["key"] = need_key(step)
    elif op == "wait":
        if "ms" not in step:
            raise Refusal("invalid_wait_ms")
        out["ms"] = int_in(step, "ms", 0, 1000, None, "wait_ms")
    elif op == "bridge_call":
        method = step.get("method")
        if not short_text(method, 32):
            raise Refusal("invalid_method")
        if method not in ALLOWED_BRIDGE_METHODS:
            raise Refusal("unsupported_bridge_method")
        args = step.get("args", [])
        if not isinstance(args, list) or len(args) > 8 or json_chars(args) > MAX_JSON_ARG_CHARS:
            raise Refusal("invalid_bridge_args")
        out["method"] = method
        out["args"] = args
    elif op == "bridge_capture":
        if not capture_name_ok(step.get("name")):
            raise Refusal("invalid_capture")
        if not bridge_path_ok(step.get("path")):
            raise Refusal("invalid_path")
        out["name"] = step["name"]
        out["path"] = step["path"]
    elif op == "bridge_expect":
        if not bridge_path_ok(step.get("path")):
            raise Refusal("invalid_path")
        out["path"] = step["path"]
        cmp = step.get("cmp", "eq")
        if not short_text(cmp, 16):
            raise Refusal("invalid_comparison")
        if cmp not in COMPARISONS:
            raise Refusal("unsupported_comparison")
        out["cmp"] = cmp
        if ("value" in step) == ("capture" in step):
            raise Refusal("expect_requires_one_reference")
        if "value" in step:
            if json_chars(step["value"]) > MAX_JSON_ARG_CHARS:
                raise Refusal("expected_value_too_large")
            out["value"] = step["value"]
        else:
            if not capture_name_ok(step["capture"]):
                raise Refusal("invalid_capture")
            out["capture"] = step["capture"]
    return out


def validate_contract(text):
    try:
        data = load_json(text)
    except ValueError:
        raise Refusal("invalid_json") from None
    if not isinstance(data, dict) or data.get("schema") not in (SCHEMA, WEB_SCHEMA):
        raise Refusal("unsupported_schema")
    if set(data) - {"schema", "viewport", "timeout_ms", "steps", "public_bridge_paths"}:
        raise Refusal("unknown_contract_field")
    web = data["schema"] == WEB_SCHEMA
    viewport = data.get("viewport", {})
    if not isinstance(viewport, dict) or set(viewport) - {"width", "height"}:
        raise Refusal("invalid_viewport")
    width = int_in(viewport, "width", 320, 1920, 800, "viewport_width")
    height = int_in(viewport, "height", 240, 1080, 600, "viewport_height")
    timeout_ms = int_in(data, "timeout_ms", 1000, 12000, 8000, "timeout_ms")
    raw_steps = data.get("steps")
    if not isinstance(raw_steps, list) or not 1 <= len(raw_steps) <= MAX_STEPS:
        raise Refusal("invalid_steps")
    steps = [validate_step(step, web) for step in raw_steps]
    public = data.get("public_bridge_paths", [])
    if not isinstance(public, list) or len(public) > 16:
        raise Refusal("invalid_public_bridge_paths")
    for path in public:
        if not isinstance(path, str) or not 0 < len(path) <= 48:
            raise Refusal("invalid_public_bridge_paths")
        if not bridge_path_ok(path):
            raise Refusal("invalid_path")
    if len(set(public)) != len(public):
        raise Refusal("invalid_public_bridge_paths")
    ops = [step["op"] for step in steps]
    if not any(op in CHECK_OPS or op in WEB_CHECK_OPS for op in ops):
        raise Refusal("no_objective_check")
    if not web and not any(op in BEHAVIOR_OPS for op in ops):
        raise Refusal("no_behavior_check")
    if sum(1 for op in ops if op in CAPTURE_OPS) > MAX_CAPTURES:
        raise Refusal("too_many_captures")
    return {"viewport": {"width": width, "height": height}, "timeout_ms": timeout_ms,
            "steps": steps, "public": set(public)}


# ---------------------------------------------------------------- page helpers

UNCLIPPED_JS = """(el) => {
  const r = el.getBoundingClientRect();
  if (!(r.width > 0 && r.height > 0)) return false;
  const vw = window.innerWidth, vh = window.innerHeight;
  if (r.left < -1 || r.top < -1 || r.right > vw + 1 || r.bottom > vh + 1) return false;
  const clips = (v) => v === 'hidden' || v === 'clip' || v === 'auto' || v === 'scroll';
  for (let a = el.parentElement; a; a = a.parentElement) {
    const s = getComputedStyle(a);
    const b = a.getBoundingClientRect();
    if (clips(s.overflowX) && (r.left < b.left - 1 || r.right > b.right + 1)) return false;
    if (clips(s.overflowY) && (r.top < b.top - 1 || r.bottom > b.bottom + 1)) return false;
  }
  for (const fx of [0.1, 0.5, 0.9]) {
    for (const fy of [0.1, 0.5, 0.9]) {
      const t = document.elementFromPoint(r.left + r.width * fx, r.top + r.height * fy);
      if (!t || !(t === el || el.contains(t))) return false;
    }
  }
  return true;
}"""

OVERFLOW_JS = "() => document.documentElement.scrollWidth <= window.innerWidth + 1"

BRIDGE_CALL_JS = """async (call) => {
  const g = globalThis.__CORVANE_GAME__;
  if (!g || g.schema !== 'corvane.game.v1' || typeof g[call.method] !== 'function') {
    throw new Error('bridge');
  }
  await g[call.method](...call.args);
  return null;
}"""

BRIDGE_SNAPSHOT_JS = """async () => {
  const g = globalThis.__CORVANE_GAME__;
  if (!g || g.schema !== 'corvane.game.v1' || typeof g.snapshot !== 'function') {
    throw new Error('bridge');
  }
  const text = JSON.stringify(await g.snapshot());
  if (typeof text !== 'string') throw new Error('snapshot');
  return JSON.parse(text);
}"""


def page_error_code(error):
    text = " ".join(str(part) for part in (getattr(error, "name", "") or "",
                                           type(error).__name__,
                                           getattr(error, "message", "") or "")).lower()
    for needle, code in (("referenceerror", "page_reference_error"),
                         ("typeerror", "page_type_error"),
                         ("syntaxerror", "page_syntax_error"),
                         ("rangeerror", "page_range_error")):
        if needle in text:
            return code
    return "page_runtime_error"


def bridge_error_code(error):
    text = str(error).lower()
    for needle, code in (("bridge", "bridge_missing"), ("snapshot", "bridge_snapshot_invalid"),
                         ("path", "bridge_path_missing")):
        if needle in text:
            return code
    return "bridge_call_failed"


def public_suffix(path):
    return path.replace(".", "_dot_")


def follow_path(value, path):
    for segment in path.split("."):
        if isinstance(value, dict) and segment in value:
            value = value[segment]
        elif isinstance(value, list) and segment.isdigit() and int(segment) < len(value):
            value = value[int(segment)]
        else:
            raise StepError("path")
    return value


def compare(cmp, actual, expected):
    if cmp == "eq":
        return actual == expected
    if cmp == "ne":
        return actual != expected
    numbers = all(type(v) in (int, float) for v in (actual, expected))
    if not numbers:
        return False
    return {"gt": actual > expected, "gte": actual >= expected,
            "lt": actual < expected, "lte": actual <= expected}[cmp]


# ---------------------------------------------------------------- run

class Run:
    def __init__(self, began, contract, preview, static_site, document, Image, ImageChops,
                 timeout_error):
        self.contract = contract
        self.preview = preview
        self.static_site = static_site
        self.document = document
        self.Image = Image
        self.ImageChops = ImageChops
        self.timeout_error = timeout_error
        self.timeout_ms = contract["timeout_ms"]
        self.action_ms = min(self.timeout_ms, ACTION_TIMEOUT_MS)
        self.launch_ms = bound_from_env(LAUNCH_BOUND_ENV, LAUNCH_BOUND_MS)
        limit_ms = bound_from_env(LIMIT_ENV, self.launch_ms + RUN_CAP_MS)
        # Milliseconds after `began` by which the run ends, closing aside.
        self.run_ends_ms = max(1, limit_ms - CLOSE_ALLOWANCE_MS)
        # Whether the caller's limit, not the shared bound, ends the opening.
        self.opening_capped = self.run_ends_ms < self.launch_ms
        # Once the page is ready: whether the caller's limit comes before the
        # scenario's own hard stop.
        self.capped = False
        # "launch" until the page exists, "load" until it is ready, "steps".
        self.phase = "launch"
        # The script's start: the caller's limit and the shared bound count from it.
        self.began = began
        self.loaded = False
        self.network = 0
        self.page_codes = []
        self.console_errors = 0
        self.action_codes = []
        self.objective_codes = []
        self.checks_passed = 0
        self.captures = {}
        self.preview_png = None
        self.start = None

    # -- listeners
    def on_route(self, route, request):
        url = request.url
        if self.static_site and request.method in ("GET", "HEAD"):
            parts = urllib.parse.urlsplit(url)
            if f"{parts.scheme}://{parts.netloc}".lower() == SITE_ORIGIN:
                name = urllib.parse.unquote(parts.path).lstrip("/")
                entry, files = self.document
                if name in files:
                    kind = mimetypes.guess_type(name)[0] or "application/octet-stream"
                    route.fulfill(status=200, body=files[name], content_type=kind)
                    return
        if url.lower().startswith(("about:", "data:", "blob:")):
            route.continue_()
            return
        self.network += 1
        route.abort()

    def on_websocket(self, socket):
        self.network += 1
        socket.close()

    def on_page_error(self, error):
        self.page_codes.append(page_error_code(error))

    def on_console(self, message):
        if message.type == "error":
            self.console_errors += 1

    @staticmethod
    def on_dialog(dialog):
        dialog.dismiss()

    # -- images
    def element_image(self, page, selector):
        png = page.locator(selector).first.screenshot(type="png", timeout=self.action_ms)
        return self.Image.open(io.BytesIO(png)).convert("RGBA")

    @staticmethod
    def colour_count(image):
        width, height = image.size
        step = max(1, (width * height) // SAMPLE_PIXELS)
        pixels = memoryview(image.tobytes()).cast("I")
        return len(set(pixels[::step]))

    def change_ratio(self, before, after):
        if before.size != after.size or before.size[0] * before.size[1] == 0:
            return 1.0
        bands = self.ImageChops.difference(before, after).split()
        widest = bands[0]
        for band in bands[1:]:
            widest = self.ImageChops.lighter(widest, band)
        changed = widest.point(lambda v: 255 if v > 3 else 0).histogram()[255]
        return changed / float(before.size[0] * before.size[1])

    # -- bridge
    def snapshot(self, page):
        value = page.evaluate(BRIDGE_SNAPSHOT_JS)
        if json_chars(value) > MAX_SNAPSHOT_CHARS:
            raise StepError("snapshot")
        return value

    # -- steps
    def perform(self, page, step):
        """Runs one step; a check returns whether it held, an action None."""
        op = step["op"]
        locator = page.locator(step["selector"]) if "selector" in step else None
        if op == "selector_visible":
            return locator.first.is_visible()
        if op == "selector_count":
            return step["min"] <= locator.count() <= step["max"]
        if op == "text_contains":
            return step["value"] in locator.first.inner_text(timeout=self.action_ms)
        if op == "text_equals":
            return locator.inner_text(timeout=self.action_ms).strip() == step["value"]
        if op == "page_no_horizontal_overflow":
            return bool(page.evaluate(OVERFLOW_JS))
        if op == "element_unclipped":
            locator.scroll_into_view_if_needed(timeout=self.action_ms)
            if not locator.is_visible():
                return False
            return bool(locator.evaluate(UNCLIPPED_JS, timeout=self.action_ms))
        if op == "canvas_nonblank":
            image = self.element_image(page, step["selector"])
            width, height = image.size
            return width > 0 and height > 0 and \
                self.colour_count(image) >= step["min_unique_colors"]
        if op == "canvas_capture":
            self.captures[step["name"]] = ("image", self.element_image(page, step["selector"]))
            return None
        if op == "canvas_expect_changed":
            stored = self.captures.get(step["capture"])
            image = self.element_image(page, step["selector"])
            held = stored is not None and stored[0] == "image" and \
                self.change_ratio(stored[1], image) >= step["min_changed_ratio"]
            if not held:
                self.objective_codes.append("canvas_change_missing")
            return held
        if op == "key_press":
            page.keyboard.press(step["key"], delay=step["delay_ms"])
        elif op == "key_down":
            page.keyboard.down(step["key"])
        elif op == "key_up":
            page.keyboard.up(step["key"])
        elif op == "wait":
            page.wait_for_timeout(step["ms"])
        elif op == "click":
            locator.click(timeout=self.action_ms)
        elif op == "fill":
            locator.fill(step["value"], timeout=self.action_ms)
        elif op == "bridge_call":
            page.evaluate(BRIDGE_CALL_JS, {"method": step["method"], "args": step["args"]})
        elif op == "bridge_capture":
            value = follow_path(self.snapshot(page), step["path"])
            self.captures[step["name"]] = ("value", value)
        elif op == "bridge_expect":
            actual = follow_path(self.snapshot(page), step["path"])
            if "capture" in step:
                stored = self.captures.get(step["capture"])
                expected = stored[1] if stored is not None and stored[0] == "value" else None
            else:
                expected = step["value"]
            held = compare(step["cmp"], actual, expected)
            if not held and step["path"] in self.contract["public"]:
                self.objective_codes.append(
                    "bridge_public_value_mismatch_" + public_suffix(step["path"]))
            return held
        return None

    def action_error(self, step, error):
        op = step["op"]
        if not op.startswith("bridge_"):
            return "browser_action_error"
        code = bridge_error_code(error)
        if code == "bridge_path_missing" and step.get("path") in self.contract["public"]:
            return "bridge_public_path_missing_" + public_suffix(step["path"])
        return code

    def run_steps(self, page):
        for step in self.contract["steps"]:
            if (time.monotonic() - self.start) * 1000 >= self.timeout_ms:
                raise HardDeadline()
            try:
                held = self.perform(page, step)
            except HardDeadline:
                raise
            except Exception as error:  # noqa: BLE001 - every step error is a code
                self.action_codes.append(self.action_error(step, error))
                continue
            if held:
                self.checks_passed += 1

    def open_page(self, sync_playwright):
        """Starts the browser and opens the page to drive, with its routes and
        listeners; gives the page, or the outcome of a start that failed."""
        pw = browser = context = None
        try:
            pw = sync_playwright().start()
            browser = pw.chromium.launch(headless=True, args=BROWSER_ARGS,
                                         timeout=self.opening_left_ms())
            context = browser.new_context(viewport=self.contract["viewport"],
                                          java_script_enabled=True, service_workers="block",
                                          offline=True, accept_downloads=False)
            context.set_default_timeout(self.action_ms)
            page = context.new_page()
            context.route("**/*", self.on_route)
            context.route_web_socket("**/*", self.on_websocket)
            page.on("pageerror", self.on_page_error)
            page.on("console", self.on_console)
            page.on("dialog", self.on_dialog)
            return page, None
        except HardDeadline:
            raise
        except self.timeout_error:
            return None, self.opening_cut()
        except Exception:  # noqa: BLE001
            return None, "launch_failed"
        finally:
            self.opened = (context, browser, pw)

    def spent_ms(self):
        return (time.monotonic() - self.began) * 1000

    def opening_ms(self):
        """The bound shared by the browser's start and the first load."""
        return min(self.launch_ms, self.run_ends_ms)

    def opening_left_ms(self):
        return max(1, int(self.opening_ms() - self.spent_ms()))

    def opening_cut(self):
        """A start or first load that ran out of time: cut by the caller's
        limit when that came first, else by the shared bound."""
        if self.opening_capped:
            return "time_limit"
        return "launch_timeout" if self.phase == "launch" else "load_timeout"

    def load(self, page):
        self.phase = "load"
        if self.static_site:
            entry = self.document[0]
            page.goto(SITE_ORIGIN + "/" + urllib.parse.quote(entry, safe="/"),
                      wait_until="load", timeout=self.opening_left_ms())
        else:
            page.set_content(self.document, wait_until="domcontentloaded",
                             timeout=self.opening_left_ms())
        self.loaded = True

    def page_ready(self):
        """From here on the scenario's clock runs, under what is left of the
        caller's limit."""
        self.start = time.monotonic()
        self.phase = "steps"
        hard_ms = self.timeout_ms + DEADLINE_GRACE_MS
        left_ms = self.run_ends_ms - self.spent_ms()
        self.capped = left_ms < hard_ms
        arm_timer(max(1, min(hard_ms, left_ms)))

    def browse(self, sync_playwright):
        self.opened = (None, None, None)
        try:
            page, failed = self.open_page(sync_playwright)
            if failed:
                return failed
            try:
                self.load(page)
            except self.timeout_error:
                return self.opening_cut()
            self.page_ready()
            self.run_steps(page)
            if self.preview:
                try:
                    png = page.screenshot(type="png", full_page=False, timeout=PREVIEW_TIMEOUT_MS)
                    if len(png) <= MAX_PREVIEW_BYTES:
                        self.preview_png = base64.b64encode(png).decode("ascii")
                except HardDeadline:
                    raise
                except Exception:  # noqa: BLE001 - no preview, nothing more
                    pass
            return "done"
        finally:
            disarm_timer()
            context, browser, pw = self.opened
            for closing in (context, browser, pw):
                if closing is None:
                    continue
                try:
                    closing.stop() if closing is pw else closing.close()
                except BaseException:  # noqa: BLE001 - closing errors are ignored
                    pass

    def deadline_outcome(self, deadline):
        """A start or first load out of time means the page was never
        driven; the caller's limit cutting the steps short leaves the
        scenario undecided; its own deadline decides it."""
        if self.phase in ("launch", "load"):
            return self.opening_cut()
        if deadline.by_timer and self.capped:
            return "time_limit"
        return "deadline"

    def fill_receipt(self, receipt, outcome):
        checks = sum(1 for step in self.contract["steps"]
                     if step["op"] in CHECK_OPS or step["op"] in WEB_CHECK_OPS)
        receipt["eligible"] = True
        receipt["loaded"] = self.loaded
        receipt["total"] = 4 + checks
        receipt["network_attempts_blocked"] = self.network
        receipt["page_errors"] = len(self.page_codes)
        receipt["console_errors"] = self.console_errors
        if outcome in ("deadline", "runtime"):
            receipt["success"] = False
            receipt["passed"] = 0
            receipt["failure_code"] = ("browser_deadline" if outcome == "deadline"
                                       else "browser_runtime_error")
            return
        system = [self.loaded, not self.page_codes and self.console_errors == 0,
                  self.network == 0, not self.action_codes]
        passed = sum(1 for held in system if held) + self.checks_passed
        receipt["passed"] = passed
        receipt["success"] = passed == receipt["total"]
        if self.network:
            code = "external_network_attempt"
        elif self.page_codes:
            code = self.page_codes[0]
        elif self.console_errors:
            code = "console_runtime_error"
        elif self.action_codes:
            code = self.action_codes[0]
        elif self.objective_codes:
            code = self.objective_codes[0]
        elif not receipt["success"]:
            code = "objective_check_failed"
        else:
            code = "ok"
        receipt["failure_code"] = code
        if self.preview_png is not None:
            receipt["preview_png"] = self.preview_png


# Outcomes of a run that did not judge the page, with their receipt codes.
NOT_RUN = {
    "launch_failed": "browser_launch_failed",
    "launch_timeout": "browser_launch_timeout",
    "load_timeout": "browser_load_timeout",
    "time_limit": "browser_time_limit",
}


def on_alarm(_signum, _frame):
    raise HardDeadline(by_timer=True)


def arm_timer(ms):
    if hasattr(signal, "setitimer"):
        signal.signal(signal.SIGALRM, on_alarm)
        signal.setitimer(signal.ITIMER_REAL, ms / 1000.0)


def disarm_timer():
    if hasattr(signal, "setitimer"):
        signal.setitimer(signal.ITIMER_REAL, 0)


def judge(argv):
    began = time.monotonic()
    receipt = new_receipt()
    parsed = parse_arguments(argv)
    if parsed is None:
        receipt["failure_code"] = "invalid_arguments"
        return receipt, 2
    document_path, contract_path, preview, static_site = parsed
    try:
        limit = MAX_STATIC_DOCUMENT_BYTES if static_site else MAX_HTML_BYTES
        document = read_limited(document_path, limit)
        if static_site:
            document = read_static_snapshot(document)
        contract = validate_contract(read_limited(contract_path, MAX_TEST_BYTES))
    except Refusal as refusal:
        receipt["failure_code"] = refusal.code
        return receipt, 0
    try:
        from PIL import Image, ImageChops
        from playwright.sync_api import TimeoutError as PlaywrightTimeout, sync_playwright
    except ImportError:
        receipt["failure_code"] = "browser_tooling_missing"
        return receipt, 0

    run = Run(began, contract, preview, static_site, document, Image, ImageChops,
              PlaywrightTimeout)
    outcome = "runtime"
    try:
        try:
            arm_timer(run.opening_left_ms())
            outcome = run.browse(sync_playwright)
        except HardDeadline as deadline:
            outcome = run.deadline_outcome(deadline)
        except Exception:  # noqa: BLE001 - a browser, system or runtime error
            outcome = "runtime"
    except HardDeadline as deadline:
        outcome = run.deadline_outcome(deadline)
    finally:
        disarm_timer()
    if outcome in NOT_RUN:
        # No verdict on the page: it was not driven, or not to the end.
        receipt["loaded"] = run.loaded
        receipt["failure_code"] = NOT_RUN[outcome]
        return receipt, 0
    run.fill_receipt(receipt, outcome)
    return receipt, 0


def main():
    try:
        receipt, status = judge(sys.argv[1:])
    except BaseException:  # noqa: BLE001 - every outcome prints a receipt
        receipt, status = new_receipt(), 0
        receipt["failure_code"] = "browser_runtime_error"
    emit(receipt)
    return status


if __name__ == "__main__":
    sys.exit(main())
