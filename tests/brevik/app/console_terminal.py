"""A user at a terminal: the console probe runs in a tmux pane, attached to
the pane's console, and gets what send-keys types there: Ctrl+C as a control
event, Ctrl+2 as a key with the left Ctrl key, Alt+F4 as the key that asks
the console to close (which ends the probe).

usage: console_terminal.py WINE_RUN PROBE WORK_DIR
"""
import os
import subprocess
import sys
import time

run, probe, work = sys.argv[1:4]
lines_file = os.path.join(work, "console_terminal.txt")
exit_file = os.path.join(work, "console_terminal.exit")
# A server of its own: nothing of a user's tmux is touched.
tmux = ["tmux", "-S", os.path.join(work, "console_terminal.sock")]
env = dict(os.environ, TERM="xterm")
for f in (lines_file, exit_file):
    if os.path.exists(f):
        os.remove(f)


def lines():
    try:
        with open(lines_file, encoding="ascii", errors="replace") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def wait_for(what, test, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if test():
            return
        time.sleep(0.05)
    sys.exit(f"no {what}; the probe wrote: {lines()}")


def key_lines(code):
    # "key <vk> <down|up> <control-key state, hex> <character>"
    return [l.split() for l in lines() if l.startswith(f"key {code} ")]


command = f"'{run}' '{probe}' terminal console_terminal.txt; echo $? > console_terminal.exit"
subprocess.run(tmux + ["new-session", "-d", "-x", "100", "-y", "30", "-c", work, command], check=True, env=env)
try:
    wait_for("ready", lambda: "ready" in lines(), timeout=60.0)
    subprocess.run(tmux + ["send-keys", "C-c"], check=True, env=env)
    wait_for("Ctrl+C event", lambda: "ctrl-c" in lines())
    subprocess.run(tmux + ["send-keys", "C-2"], check=True, env=env)
    wait_for("Ctrl+2 key", lambda: any(k[2] == "down" for k in key_lines(ord("2"))))
    subprocess.run(tmux + ["send-keys", "M-F4"], check=True, env=env)
    wait_for("end of the probe", lambda: os.path.exists(exit_file) and open(exit_file).read().strip() != "")
finally:
    subprocess.run(tmux + ["kill-server"], env=env, stderr=subprocess.DEVNULL)

problems = []
ctrl2 = [k for k in key_lines(ord("2")) if k[2] == "down"]
if not ctrl2 or not int(ctrl2[0][3], 16) & 0x0008:
    problems.append(f"Ctrl+2 without the left Ctrl key: {ctrl2}")
f4 = [k for k in key_lines(0x73) if k[2] == "down"]
if not f4 or not int(f4[0][3], 16) & 0x0002:
    problems.append(f"Alt+F4 without the left Alt key: {f4}")
all_lines = lines()
if "close" not in all_lines[all_lines.index("ctrl-c"):]:
    problems.append("Ctrl+C did not go on to OnClose")
code = open(exit_file).read().strip()
if code != "0":
    problems.append(f"the probe ended with {code}")
if problems:
    sys.exit("; ".join(problems) + f"\nthe probe wrote: {all_lines}")
print("\n".join(all_lines))
