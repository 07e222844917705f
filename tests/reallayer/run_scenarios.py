#!/usr/bin/env python3
"""Windows-level tests of parlin.exe on WinFsp's own layer code (see README.md beside this file).

    run_scenarios.py {everyday|stops} --exe PARLIN.EXE --work DIR [--prefix DIR] [--only NAME...] [--dump]

The real-layer folder is PARLIN_REALLAYER, else --layer. Exits 77 (skipped) when it is absent.
"""

import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import everyday  # noqa: E402
import stops  # noqa: E402
from harness import Runner  # noqa: E402

SKIP = 77
GROUPS = {"everyday": everyday.scenarios, "stops": stops.scenarios}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("group", choices=sorted(GROUPS))
    ap.add_argument("--exe", required=True)
    ap.add_argument("--layer", default=os.path.join(os.path.dirname(__file__), "../../../shared/reallayer"))
    ap.add_argument("--work", required=True, help="a folder in the build tree for the runs")
    ap.add_argument("--prefix", help="the Wine prefix (default: reallayer-prefix beside --work)")
    ap.add_argument("--only", nargs="*", help="run only the scenarios with these names")
    ap.add_argument("--dump", action="store_true", help="print every result line")
    ap.add_argument("--jobs", type=int, default=2)
    a = ap.parse_args()

    layer = os.path.abspath(os.environ.get("PARLIN_REALLAYER") or a.layer)
    missing = [f for f in ("run", "winfsp-x64.dll") if not os.path.isfile(os.path.join(layer, f))]
    if missing:
        print(f"SKIPPED: no real layer at {layer} (missing {', '.join(missing)}; set PARLIN_REALLAYER)")
        return SKIP
    if not os.path.isfile(a.exe):
        print(f"FAILED: no parlin.exe at {a.exe}")
        return 1

    scenarios = [s for s in GROUPS[a.group]() if not a.only or s.name in a.only]
    work = os.path.abspath(a.work)
    prefix = os.path.abspath(a.prefix or os.path.join(os.path.dirname(work), "reallayer-prefix"))
    runner = Runner(layer, os.path.abspath(a.exe), work, prefix)
    started = time.monotonic()
    failed = 0
    for sc, run, errs, base in runner.run_all(scenarios, a.jobs):
        if a.dump:
            for line in run.get("lines", []):
                print(json.dumps(line, ensure_ascii=False)[:1500])
            print("exit", run.get("exit"), "stderr", repr(run.get("stderr")))
        verdict = "FAIL" if errs else "ok"
        print(f"{verdict:4} {sc.name} ({run.get('elapsed_s')} s)", flush=True)
        for e in errs:
            print("  " + e.replace("\n", "\n  "))
        if errs:
            failed += 1
            print(f"  run kept in {base}")
    took = time.monotonic() - started
    print(f"{len(scenarios) - failed} of {len(scenarios)} scenarios passed in {took:.1f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
