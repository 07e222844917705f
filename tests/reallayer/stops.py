"""Every way parlin is stopped, repeated, during a burst of source changes: each run must end
with the layer's stop, the mount's removal and the unload, exit 0, and no notification after
the stop began (the layer's volume is gone by then: on Windows such a call crashes parlin)."""

from harness import Scenario, step

DELAY = {"REALLAYER_SERVICE_DELAY_MS": "800"}


def stop_run(kind, n, delay, early=False):
    # A program holding the root open, as a watcher of X: does: notifications flow from the
    # first operation on.
    watch = step("CreateFileW w \\ OPEN_EXISTING GENERIC_READ backup")
    if early:
        # The event comes while the layer has no console handler yet (it is 800 ms late).
        steps = [watch, step("storm 1500"), step("sleep 200"), step(f"ctrl {kind}"), step("sleep 3000")]
    else:
        # The event comes after the layer's handler is in place, in the middle of the burst.
        lead = "sleep 1200" if delay else "sleep 200"
        steps = [watch, step(lead), step("storm 1500"), step("sleep 300"), step(f"ctrl {kind}"), step("sleep 3000")]
    when = "early" if early else ("delayed" if delay else "plain")
    name = f"stop_{kind}_{when}_{n:02d}"
    tree = {f"f{i}.txt": "x" for i in range(5)}
    # Under Wine a console-close stop, with the layer's handler in place, waits about 30 s
    # between the mount's removal and the exit: mostly idle time.
    share = 0.2 if kind == "close" and not early else 1.0
    return Scenario(name, steps, tree=tree, env=DELAY if delay else {}, timeout=90, share=share,
                    checks=[] if early else [burst_notified])


def burst_notified(run, src):
    """Without notifications during the burst the run proves nothing about late ones."""
    stop = next((line for line in run.get("lines", []) if line.get("event") == "stop"), {})
    if not stop.get("notify_calls"):
        return [f"no notification before the stop (stop event {stop}): the burst did not reach the layer"]
    return []


def scenarios():
    runs = {}
    for kind in ("c", "break", "close"):
        runs[kind] = [stop_run(kind, n, delay=True) for n in range(20)]
        runs[kind] += [stop_run(kind, n, delay=False) for n in range(2)]
        runs[kind] += [stop_run(kind, n, delay=True, early=True) for n in range(2)]
    # The long console-close runs spread among the others, so that their waits overlap them.
    mixed = []
    for i in range(24):
        mixed += [runs["close"][i], runs["c"][i], runs["break"][i]]
    return mixed
