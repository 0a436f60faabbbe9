#!/usr/bin/env python3
# Test double of the vendors' one-shot clients (claude, codex, grok, kimi).
# The program name is the name it was started under. See README.md.
import json
import os
import sys
import time


def load_script(folder, program):
    for name in (program + ".json", "script.json"):
        path = os.path.join(folder, name)
        if os.path.exists(path):
            with open(path, "r", encoding="utf-8") as handle:
                return json.load(handle)
    return {}


def detach_sleep(seconds):
    # Double fork and a session of its own: the sleep is nobody's child but
    # whoever adopts orphans, and holds none of our streams.
    if os.fork() != 0:
        os.wait()
        return
    os.setsid()
    if os.fork() != 0:
        os._exit(0)
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    os.execvp("sleep", ["sleep", str(seconds)])


# The read-only diagnostic command of each client, and what it prints unless
# the script's "diagnostic" says otherwise.
DIAGNOSTICS = {
    "claude": (["auth", "status", "--json"],
               {"loggedIn": True, "authMethod": "claude.ai", "subscriptionType": "max"}),
    "codex": (["doctor", "--json"],
              {"status": "ok", "auth": {"mode": "chatgpt", "plan_type": "plus"}}),
    "grok": (["inspect", "--json"],
             {"version": "0.0.0-double", "account": {"billingTier": "SuperGrok"}}),
}


def write(stream, text):
    stream.buffer.write(text.encode("utf-8") if isinstance(text, str) else text)
    stream.buffer.flush()


def main():
    program = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    stdin = sys.stdin.buffer.read() if not sys.stdin.isatty() else b""
    prompt_file_text = None
    if "--prompt-file" in args:
        index = args.index("--prompt-file")
        if index + 1 < len(args):
            with open(args[index + 1], "rb") as handle:
                prompt_file_text = handle.read().decode("utf-8", "replace")

    folder = os.environ.get("ONESHOT_DOUBLE_DIR")
    script = {}
    if folder:
        script = load_script(folder, program)
        entry = {"program": program, "argv": args,
                 "stdin": stdin.decode("utf-8", "replace"), "cwd": os.getcwd(),
                 "prompt_file": prompt_file_text}
        line = (json.dumps(entry, ensure_ascii=False) + "\n").encode("utf-8")
        fd = os.open(os.path.join(folder, "calls.jsonl"),
                     os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        os.write(fd, line)
        os.close(fd)

    if "detach_sleep" in script:
        detach_sleep(script["detach_sleep"])
    if "hang" in script:
        time.sleep(float(script["hang"]))
    if "write_file" in script:
        with open(os.path.join(os.getcwd(), script["write_file"]), "w", encoding="utf-8") as f:
            f.write("écrit par le client\n")
    if script.get("usage_limit"):
        write(sys.stderr, "Error: You've hit your usage limit. Try again in 5 hours.\n")
        return 1
    if script.get("no_login"):
        write(sys.stderr, "Error: not logged in. Please log in with `%s login`.\n" % program)
        return 1

    if "flood_stdout" in script:
        write(sys.stdout, b"x" * int(script["flood_stdout"]))
    elif "raw_stdout" in script:
        write(sys.stdout, script["raw_stdout"])
    else:
        diagnostic = DIAGNOSTICS.get(program)
        if diagnostic and args == diagnostic[0]:
            answer = json.dumps(script.get("diagnostic", diagnostic[1]), ensure_ascii=False)
        elif "answer_chunks" in script and program != "grok":
            # One write per chunk, a pause between them, as a client that
            # streams its answer: the reader gets them in separate reads.
            for index, chunk in enumerate(script["answer_chunks"]):
                if index:
                    time.sleep(0.2)
                write(sys.stdout, chunk)
            answer = ""
        elif script.get("echo"):
            answer = prompt_file_text if prompt_file_text is not None else stdin.decode("utf-8", "replace")
        else:
            answer = script.get("answer", "réponse de " + program)
        if program == "grok" and not (diagnostic and args == diagnostic[0]):
            answer = json.dumps({"type": "result", "text": answer, "stopReason": "end_turn"})
        write(sys.stdout, answer + "\n")
    if "flood_stderr" in script:
        write(sys.stderr, b"e" * int(script["flood_stderr"]))
    if "stderr" in script:
        write(sys.stderr, script["stderr"])
    if "linger" in script:
        time.sleep(float(script["linger"]))
    return int(script.get("exit", 0))


if __name__ == "__main__":
    sys.exit(main())
