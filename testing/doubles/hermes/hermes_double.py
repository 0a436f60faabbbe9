#!/usr/bin/python3
# Test double of the local hermes agent: the one-shot commands (--version,
# config get, acp --check) and the protocol agent (acp). See README.md.
import json
import os
import subprocess
import sys
import threading
import time

WATCHED_ENV = (
    "HERMES_YOLO_MODE", "HERMES_ACCEPT_HOOKS", "OPENAI_API_KEY", "ANTHROPIC_API_KEY",
    "XAI_API_KEY", "OPENROUTER_API_KEY", "DEEPSEEK_API_KEY", "HERMES_ACP_SKIP_CONFIGURED_MCP",
)

DEFAULT_CONFIG = {
    "model.provider": "custom",
    "model.default": "qwen2.5-coder",
    "model.base_url": "http://127.0.0.1:11434/v1",
}

INITIALIZE_RESULT = {
    "protocolVersion": 1,
    "agentInfo": {"name": "hermes-agent", "version": "0.20.0"},
    "agentCapabilities": {"loadSession": False},
}

SESSION_NEW_RESULT = {
    "sessionId": "sess-double-1",
    "models": {
        "currentModelId": "qwen2.5-coder",
        "availableModels": [{"modelId": "qwen2.5-coder", "name": "Qwen"},
                            {"modelId": "llama3.1", "name": "Llama"}],
    },
}

DEFAULT_PROMPT = {
    "updates": [{"chunk": "Avis du double : "}, {"chunk": "vérifier les risques et les critères."}],
    "usage": {"inputTokens": 1200, "outputTokens": 80},
}


def folder():
    return os.environ.get("HERMES_DOUBLE_DIR")


def load_script():
    base = folder()
    if base:
        path = os.path.join(base, "script.json")
        if os.path.exists(path):
            with open(path, "r", encoding="utf-8") as handle:
                return json.load(handle)
    return {}


def append(name, data):
    base = folder()
    if not base:
        return
    fd = os.open(os.path.join(base, name), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    os.write(fd, data)
    os.close(fd)


def log_call(mode, args):
    entry = {
        "mode": mode, "argv": args, "cwd": os.getcwd(), "pid": os.getpid(),
        "env": {name: os.environ.get(name) for name in WATCHED_ENV},
    }
    append("calls.jsonl", (json.dumps(entry, ensure_ascii=False) + "\n").encode("utf-8"))


def out(stream, data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    stream.buffer.write(data)
    stream.buffer.flush()


def flood(stream, count, byte):
    chunk = byte * 65536
    left = int(count)
    try:
        while left > 0:
            piece = chunk[: min(left, len(chunk))]
            stream.buffer.write(piece)
            left -= len(piece)
        stream.buffer.flush()
    except BrokenPipeError:
        pass


def grandchild(seconds):
    # A sleep of our process group that inherits our output pipes.
    subprocess.Popen(["sleep", str(seconds)], stdin=subprocess.DEVNULL)


def one_shot(spec):
    if "grandchild" in spec:
        grandchild(spec["grandchild"])
    if "hang" in spec:
        time.sleep(float(spec["hang"]))
    if "flood_stdout" in spec:
        flood(sys.stdout, spec["flood_stdout"], b"x")
    if "stdout" in spec:
        out(sys.stdout, spec["stdout"])
    if "flood_stderr" in spec:
        flood(sys.stderr, spec["flood_stderr"], b"e")
    if "stderr" in spec:
        out(sys.stderr, spec["stderr"])
    if "stdout_hex" in spec:
        out(sys.stdout, bytes.fromhex(spec["stdout_hex"]))
    return int(spec.get("exit", 0))


def emit(frame):
    # A text is written as it stands (bad lines, blank lines); anything else
    # as one compact JSON line.
    if isinstance(frame, str):
        data = frame.encode("utf-8")
    elif isinstance(frame, dict) and "pad_line" in frame:
        data = b"x" * int(frame["pad_line"])
    elif isinstance(frame, dict) and "raw_hex" in frame:
        data = bytes.fromhex(frame["raw_hex"])
    else:
        data = (json.dumps(frame, ensure_ascii=False, separators=(",", ":")) + "\n").encode("utf-8")
    try:
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
    except BrokenPipeError:
        pass


def input_logger():
    # Runs in a session of its own: what Corvane wrote is logged even when
    # the agent's group is killed before reading it. Ends at the end of input.
    sink = sys.stdout.buffer
    for raw in sys.stdin.buffer:
        append("input.log", raw)
        if sink is not None:
            try:
                sink.write(raw)
                sink.flush()
            except (BrokenPipeError, OSError):
                sink = None
    append("input.closed", b"")
    return 0


def agent_input():
    if not folder():
        return sys.stdin.buffer
    logger = subprocess.Popen([sys.executable, os.path.abspath(__file__), "__input_logger__"],
                              stdin=0, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              start_new_session=True)
    return logger.stdout


def update_frame(session, item):
    # One scripted update of a prompt turn, as the frame the agent writes.
    if "raw" in item:
        return item["raw"]
    if "request" in item:
        return {"jsonrpc": "2.0", "id": item.get("id", 900), "method": item["request"],
                "params": item.get("params", {"sessionId": session})}
    target = item.get("session", session)
    if "chunk" in item or "chunk_bytes" in item:
        text = item["chunk"] if "chunk" in item else "x" * int(item["chunk_bytes"])
        update = {"sessionUpdate": "agent_message_chunk",
                  "content": {"type": item.get("content_type", "text"), "text": text}}
    else:
        update = {"sessionUpdate": item.get("kind", "tool_call"), "toolCallId": "call-1",
                  "title": "lecture", "status": "pending"}
    return {"jsonrpc": "2.0", "method": "session/update",
            "params": {"sessionId": target, "update": update}}


def answer_prompt(message, prompt):
    # Streams the scripted updates, then answers unless told to stay silent.
    session = (message.get("params") or {}).get("sessionId")
    for item in prompt.get("updates", []):
        for _ in range(int(item.get("repeat", 1))):
            emit(update_frame(session, item))
    if "delay" in prompt:
        time.sleep(float(prompt["delay"]))
    if prompt.get("silent"):
        return
    if "result" in prompt:
        result = prompt["result"]
    else:
        result = {"stopReason": prompt.get("stop_reason", "end_turn")}
        if prompt.get("usage") is not None:
            result["usage"] = prompt["usage"]
    emit({"jsonrpc": "2.0", "id": message["id"], "result": result})


def agent(spec):
    if "grandchild" in spec:
        grandchild(spec["grandchild"])
    if "stderr_flood" in spec:
        # On a thread of its own: the flood must not hold back the answers.
        count = spec["stderr_flood"]
        done = os.path.join(folder() or ".", "stderr_flood.done")

        def run():
            flood(sys.stderr, count, b"e")
            if folder():
                open(done, "w").close()
        threading.Thread(target=run, daemon=True).start()
    for frame in spec.get("start", []):
        emit(frame)
    if "exit_at_start" in spec:
        os._exit(int(spec["exit_at_start"]))
    methods = spec.get("methods", {})
    source = agent_input()
    for raw in source:
        if source is sys.stdin.buffer:
            append("input.log", raw)
        try:
            message = json.loads(raw)
        except ValueError:
            continue
        if not isinstance(message, dict) or "method" not in message or "id" not in message:
            continue
        method = message["method"]
        answer = methods.get(method)
        if answer is None and method == "session/prompt":
            answer_prompt(message, spec.get("prompt", DEFAULT_PROMPT))
            continue
        if answer is None:
            answer = {
                "initialize": {"result": INITIALIZE_RESULT},
                "session/new": {"result": SESSION_NEW_RESULT},
                "session/set_model": {"result": None},
            }.get(method, {"error": {"code": -32601, "message": "Method not found"}})
        for frame in answer.get("frames", []):
            emit(frame)
        if "delay" in answer:
            time.sleep(float(answer["delay"]))
        if answer.get("exit") is not None:
            os._exit(int(answer["exit"]))
        if answer.get("none"):
            continue
        reply = {"jsonrpc": "2.0", "id": message["id"]}
        if "error" in answer:
            reply["error"] = answer["error"]
        else:
            reply["result"] = answer.get("result")
        emit(reply)
    if "linger" in spec:
        time.sleep(float(spec["linger"]))
    return 0


def main():
    args = sys.argv[1:]
    if args == ["__input_logger__"]:
        return input_logger()
    rest = args
    if len(rest) >= 2 and rest[0] == "--profile":
        rest = rest[2:]
    script = load_script()
    if rest == ["--version"]:
        log_call("version", args)
        spec = script.get("version", {"stdout": "Hermes Agent v0.20.0\n"})
        return one_shot(spec)
    if len(rest) == 3 and rest[:2] == ["config", "get"]:
        log_call("config", args)
        config = script.get("config", {})
        spec = config.get(rest[2])
        if spec is None:
            value = DEFAULT_CONFIG.get(rest[2])
            spec = {"stdout": value + "\n"} if value is not None else {"exit": 1}
        return one_shot(spec)
    if rest == ["--safe-mode", "--ignore-rules", "acp", "--check"]:
        log_call("check", args)
        return one_shot(script.get("check", {"stdout": "Hermes ACP check OK\n"}))
    if rest == ["--safe-mode", "--ignore-rules", "acp"]:
        log_call("agent", args)
        return agent(script.get("agent", {}))
    log_call("other", args)
    out(sys.stderr, "usage: hermes [--profile P] {--version,config,acp}\n")
    return 2


if __name__ == "__main__":
    sys.exit(main())
