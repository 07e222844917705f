"""Runs scenarios against the real parlin.exe under WinFsp's own layer code (the `run` script
of the real-layer folder) and checks each result line, the events and the source tree."""

import concurrent.futures
import fcntl
import glob
import json
import os
import shutil
import subprocess
import tempfile
import threading

OK = "0x00000000"
END_OF_FILE = "0xc0000011"
ACCESS_DENIED = "0xc0000022"
NAME_INVALID = "0xc0000033"
NAME_NOT_FOUND = "0xc0000034"
NAME_COLLISION = "0xc0000035"
SHARING_VIOLATION = "0xc0000043"
NOT_EMPTY = "0xc0000101"
CANNOT_DELETE = "0xc0000121"
NO_SUCH_FILE = "0xc000000f"

# IO_STATUS_BLOCK.Information after a create
SUPERSEDED, OPENED, CREATED, OVERWRITTEN = 0, 1, 2, 3

DIR = object()  # a folder, in a tree or an expected tree
ABSENT = object()  # expected to be missing from the source


class Pred:
    """An expected value given as a test, with the words a failure prints."""

    def __init__(self, test, words):
        self.test, self.words = test, words

    def __call__(self, value):
        return self.test(value)

    def __repr__(self):
        return self.words


def has_bits(bits):
    return Pred(lambda v: v is not None and int(v, 16) & bits == bits, f"has bits {bits:#x}")


def lacks_bits(bits):
    return Pred(lambda v: v is not None and int(v, 16) & bits == 0, f"lacks bits {bits:#x}")


class Step:
    """One scenario line and what its result line must hold. Keys of `expect` are field
    paths with `__` for a nested field (fileinfo__attrs); values are literals or Preds;
    `check` takes the whole result line and returns an error text or None."""

    def __init__(self, text, label, check, expect):
        self.text, self.label, self.check, self.expect = text, label, check, expect


def step(text, label=None, /, check=None, **expect):
    return Step(text, label, check, expect)


class Scenario:
    """`share` is the part of a core the run needs: a run that spends most of its time waiting
    (a console-close stop waits about 30 s to exit under Wine) may run beside more."""

    def __init__(self, name, steps, tree=None, after=None, args=(), env=None, checks=(),
                 clean_stop=True, timeout=60, share=1.0, during=None, prepare=None):
        self.name, self.steps, self.tree = name, steps, tree or {}
        self.prepare = prepare  # called with the source folder once its tree is made
        self.after, self.args, self.env = after or {}, list(args), env or {}
        self.checks, self.clean_stop, self.timeout = list(checks), clean_stop, timeout
        self.share = share
        # Called with SRC's Linux path on a thread of its own while the scenario runs: what
        # happens to SRC itself, beyond what a Windows program in the run can do to it.
        self.during = during

    def script(self):
        return "".join((f"@{s.label} " if s.label else "") + s.text + "\n" for s in self.steps)


def field(line, path):
    value = line
    for key in path.split("__"):
        if not isinstance(value, dict) or key not in value:
            return None
        value = value[key]
    return value


def brief(line, limit=900):
    """The part of a result line a failure shows: everything but the long request trace."""
    shown = {k: v for k, v in line.items() if k != "requests"}
    if line.get("requests"):
        shown["requests"] = [f"{r['kind']}:{r['status']}" for r in line["requests"]]
    text = json.dumps(shown, ensure_ascii=False)
    return text if len(text) <= limit else text[:limit] + "..."


def events(run):
    return [line["event"] for line in run.get("lines", []) if "event" in line]


def events_text(run):
    """The events in order, a repeated one once with its count: late-notify x16."""
    out = []
    for e in events(run):
        if out and out[-1][0] == e:
            out[-1][1] += 1
        else:
            out.append([e, 1])
    return ", ".join(e if n == 1 else f"{e} x{n}" for e, n in out)


def stop_errors(run):
    """A stop must end with the layer's stop, the mount's removal and the DLL's unload, in that
    order, exit status 0 and no notification after the stop began."""
    errs = []
    crash = next((line for line in run.get("stderr", "").splitlines() if "Unhandled" in line), None)
    if crash:
        errs.append(f"parlin.exe crashed: {crash.strip()}")
    if run.get("timeout"):
        errs.append(f"timed out after {run.get('elapsed_s')} s")
    if run.get("exit") != 0:
        errs.append(f"exit status {run.get('exit')}, expected 0")
    seen = events(run)
    tail = [e for e in seen if e in ("stop", "mount-removed", "unload")]
    if tail != ["stop", "mount-removed", "unload"]:
        errs.append(f"stop events {tail}, expected ['stop', 'mount-removed', 'unload']")
    late = seen.count("late-notify")
    if late:
        errs.append(f"{late} late-notify events (a notification after the stop began)")
    if errs:
        errs.append(f"events: {events_text(run)}")
        errs.append(f"stderr: {run.get('stderr', '').strip()[-600:]!r}")
    return errs


def make_tree(root, tree):
    for rel, content in tree.items():
        path = os.path.join(root, rel)
        if content is DIR:
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)


def tree_errors(root, after):
    errs = []
    for rel, want in after.items():
        path = os.path.join(root, rel)
        if want is ABSENT:
            if os.path.lexists(path):
                errs.append(f"SRC/{rel}: expected absent, it exists")
        elif want is DIR:
            if not os.path.isdir(path):
                errs.append(f"SRC/{rel}: expected a folder")
        elif not os.path.isfile(path):
            errs.append(f"SRC/{rel}: expected a file, it is missing; SRC holds {sorted(os.listdir(root))[:40]}")
        else:
            with open(path, "rb") as f:
                got = f.read()
            want_b = want.encode() if isinstance(want, str) else want
            if got != want_b:
                errs.append(f"SRC/{rel}: content {got[:80]!r}, expected {want_b[:80]!r}")
    return errs


def check_run(sc, run, src):
    """Every failure as one text naming the scenario, the line and its label."""
    errs = []
    by_line = {}
    for line in run.get("lines", []):
        if "line" in line and "cmd" in line:
            by_line[line["line"]] = line
    for n, s in enumerate(sc.steps, 1):
        if not s.expect and not s.check:
            continue
        where = f"{sc.name}: line {n}" + (f" @{s.label}" if s.label else "") + f" `{s.text[:100]}`"
        line = by_line.get(n)
        if line is None:
            errs.append(f"{where}: no result line (the run stopped early?); events: {events_text(run)}")
            continue
        bad = []
        for path, want in s.expect.items():
            got = field(line, path)
            if callable(want) and not isinstance(want, type):
                if not want(got):
                    bad.append(f"{path.replace('__', '.')}={got!r}, expected {want!r}")
            elif got != want:
                bad.append(f"{path.replace('__', '.')}={got!r}, expected {want!r}")
        if s.check:
            msg = s.check(line)
            if msg:
                bad.append(msg)
        if bad:
            errs.append(f"{where}: {'; '.join(bad)}\n    result: {brief(line)}")
    for msg in tree_errors(src, sc.after):
        errs.append(f"{sc.name}: after the run: {msg}")
    for check in sc.checks:
        for msg in check(run, src) or []:
            errs.append(f"{sc.name}: {msg}")
    if sc.clean_stop:
        for msg in stop_errors(run):
            errs.append(f"{sc.name}: stop: {msg}")
    return errs


class Runner:
    def __init__(self, layer_dir, exe, work, prefix):
        self.layer_dir, self.exe, self.work, self.prefix = layer_dir, exe, work, prefix

    def make_prefix(self):
        """Makes the Wine prefix once, under the lock the run script takes, before runs race."""
        os.makedirs(self.work, exist_ok=True)
        os.makedirs(os.path.dirname(self.prefix), exist_ok=True)
        with open(self.prefix + ".lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not os.path.isfile(os.path.join(self.prefix, "system.reg")):
                wine = os.environ.get("REAL_WINE", "/usr/lib/wine/wine64")
                env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                           WINEDLLOVERRIDES="mscoree,mshtml=")
                subprocess.run([wine, "wineboot", "--init"], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, check=False)

    def run(self, sc):
        for old in glob.glob(os.path.join(self.work, glob.escape(sc.name) + ".*")):
            shutil.rmtree(old, ignore_errors=True)
        base = tempfile.mkdtemp(prefix=sc.name + ".", dir=self.work)
        src = os.path.join(base, "src")
        os.makedirs(src)
        make_tree(src, sc.tree)
        if sc.prepare:
            sc.prepare(src)
        script = os.path.join(base, "scenario.txt")
        with open(script, "w", encoding="utf-8") as f:
            f.write(sc.script())
        env = dict(os.environ, REAL_PREFIX=self.prefix, REAL_TIMEOUT=str(sc.timeout), WINEDEBUG="-all")
        env.pop("REALLAYER_SERVICE_DELAY_MS", None)
        env.update(sc.env)
        cmd = [os.path.join(self.layer_dir, "run"), self.exe, src, script] + sc.args
        during = threading.Thread(target=sc.during, args=(src,), daemon=True) if sc.during else None
        if during:
            during.start()
        proc = subprocess.run(cmd, env=env, capture_output=True, timeout=sc.timeout + 30)
        if during:
            during.join(timeout=30)
        try:
            run = json.loads(proc.stdout)
        except ValueError:
            run = {"exit": None, "lines": [], "stderr": proc.stderr.decode(errors="replace"),
                   "run_failed": f"run printed no JSON (status {proc.returncode})"}
        errs = [f"{sc.name}: {run['run_failed']}: {run['stderr'][-600:]}"] if "run_failed" in run \
            else check_run(sc, run, src)
        with open(os.path.join(base, "run.json"), "w") as f:
            json.dump(run, f, ensure_ascii=False, indent=1)
        if not errs and not os.environ.get("PARLIN_REALLAYER_KEEP"):
            shutil.rmtree(base, ignore_errors=True)
        return sc, run, errs, base

    def run_all(self, scenarios, jobs=2):
        """Runs as many at a time as fit in `jobs` cores; results come in the given order."""
        self.make_prefix()
        free = [float(jobs)]
        cond = threading.Condition()

        def one(sc):
            need = min(sc.share, float(jobs))
            with cond:
                cond.wait_for(lambda: free[0] >= need - 1e-9)
                free[0] -= need
            try:
                return self.run(sc)
            finally:
                with cond:
                    free[0] += need
                    cond.notify_all()

        workers = max(1, min(len(scenarios), int(jobs / min(s.share for s in scenarios)) if scenarios else 1))
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            yield from pool.map(one, scenarios)
