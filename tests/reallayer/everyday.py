"""What a Windows program does with a mirror every day, each scenario one run of parlin.exe.
Statuses are the NTSTATUS the program's call ends with; `win32` is RtlNtStatusToDosError of it
(CreateFileW itself turns a collision on CREATE_NEW into 80, and reports 183 after a success
on an existing file for CREATE_ALWAYS / OPEN_ALWAYS)."""

import os
import shutil
import time

from harness import (ABSENT, ACCESS_DENIED, CANNOT_DELETE, CREATED, DIR, END_OF_FILE, NAME_COLLISION,
                     NAME_INVALID, NAME_NOT_FOUND, NO_SUCH_FILE, NOT_EMPTY, OK, OPENED, OVERWRITTEN,
                     SHARING_VIOLATION, Pred, Scenario, has_bits, lacks_bits, step)

PATH_NOT_FOUND = "0xc000003a"
IS_A_DIRECTORY = "0xc00000ba"
DELETE_PENDING = "0xc0000056"
READONLY, HIDDEN, SYSTEM, ARCHIVE = 0x1, 0x2, 0x4, 0x20
FILE_READ_DATA, FILE_WRITE_DATA, FILE_APPEND_DATA, FILE_EXECUTE = 0x1, 0x2, 0x4, 0x20
DATA_RIGHTS = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_EXECUTE
COLON = "\uf03a"  # how ':' travels on the Windows side and is stored in SRC


def dispositions():
    existing = {f"{d}.txt": "old" for d in ("cn", "ca", "oe", "oa", "te")}
    rows = [
        # disposition, status on a new name, on an existing file, SRC afterwards for each
        ("CREATE_NEW", (OK, CREATED), (NAME_COLLISION, 0), "w", "old"),
        ("CREATE_ALWAYS", (OK, CREATED), (OK, OVERWRITTEN), "w", "w"),
        ("OPEN_EXISTING", (NAME_NOT_FOUND, 0), (OK, OPENED), ABSENT, "wld"),
        ("OPEN_ALWAYS", (OK, CREATED), (OK, OPENED), "w", "wld"),
        ("TRUNCATE_EXISTING", (NAME_NOT_FOUND, 0), (OK, OVERWRITTEN), ABSENT, "w"),
    ]
    steps, after = [], {}
    for disp, new, old, new_after, old_after in rows:
        tag = "".join(w[0] for w in disp.lower().split("_"))
        for kind, (status, info), result in (("new", new, new_after), ("old", old, old_after)):
            name = f"{tag}.txt" if kind == "old" else f"{tag}-new.txt"
            h = f"{tag}_{kind}"
            label = f"{disp}-{kind}"
            steps.append(step(f"CreateFileW {h} \\{name} {disp} GENERIC_READ|GENERIC_WRITE", label,
                              status=status, information=info))
            if status == OK:
                # Emptying shows in the overwrite's file info; the write shows what is left.
                if info == OVERWRITTEN:
                    steps.append(step(f"info {h}", label, status=OK, fileinfo__size=0))
                steps.append(step(f"write {h} 0 w", label, status=OK))
                steps.append(step(f"close {h}", label, status=OK))
            after[name] = result
    steps += [
        step("CreateFileW d \\nodir\\x.txt CREATE_NEW GENERIC_WRITE", "missing-parent", status=PATH_NOT_FOUND,
             win32=3),
        # NTFS answers a collision (80); WinFsp's own create check names the folder first.
        step("CreateFileW d \\sub CREATE_NEW GENERIC_WRITE", "CREATE_NEW-folder", status=IS_A_DIRECTORY),
        step("CreateFileW d \\sub CREATE_NEW GENERIC_WRITE backup", "CREATE_NEW-folder-backup",
             status=NAME_COLLISION),
        step("CreateDirectoryW \\sub", "CreateDirectoryW-existing", status=NAME_COLLISION, win32=183),
        step("CreateDirectoryW \\cn.txt", "CreateDirectoryW-on-file", status=NAME_COLLISION),
        step("CreateFileW d \\sub OPEN_EXISTING GENERIC_READ", "file-open-of-folder", status=IS_A_DIRECTORY),
    ]
    tree = dict(existing, sub=DIR)
    return Scenario("dispositions", steps, tree=tree, after=after)


def data():
    steps = [
        step("CreateFileW a \\log.txt OPEN_EXISTING FILE_APPEND_DATA", "append-open", status=OK,
             granted=has_bits(FILE_APPEND_DATA)),
        step("write a 0 A", "append-at-0", status=OK, written=1, fileinfo__size=6),
        step("write a 2 B", "append-at-2", status=OK, fileinfo__size=7),
        step("read a 0 4", "read-on-append-handle", status=ACCESS_DENIED),
        step("close a", status=OK),
        step("CreateFileW r \\log.txt OPEN_EXISTING GENERIC_READ", status=OK, fileinfo__size=7),
        step("read r 0 100", "read-all", status=OK, text="12345AB"),
        step("read r 5 100", "read-across-eof", status=OK, text="AB"),
        step("read r 7 10", "read-at-eof", status=END_OF_FILE, win32=38),
        step("read r 1000 10", "read-after-eof", status=END_OF_FILE, win32=38),
        step("write r 0 no", "write-on-read-handle", status=ACCESS_DENIED),
        step("close r", status=OK),
        step("CreateFileW w \\gap.bin CREATE_NEW GENERIC_WRITE", status=OK),
        step("write w 4 hex:ff00", "write-past-eof", status=OK, fileinfo__size=6),
        step("write w eof Z", "write-to-end", status=OK, fileinfo__size=7),
        step("seteof w 5", "shrink", status=OK),
        step("flush w", status=OK),
        step("close w", status=OK),
        step("CreateFileW t \\trunc.txt OPEN_EXISTING GENERIC_WRITE", status=OK),
        step("seteof t 100000", "grow", status=OK),
        step("close t", status=OK),
    ]
    after = {"log.txt": "12345AB", "gap.bin": b"\0\0\0\0\xff", "trunc.txt": b"t" + b"\0" * 99999}
    return Scenario("data", steps, tree={"log.txt": "12345", "trunc.txt": "t"}, after=after)


def attributes():
    def stored(run, src):
        """Wine keeps READONLY as the mode without write bits, HIDDEN and SYSTEM in user.DOSATTRIB."""
        errs = []
        for rel, writable, dos in (("ro.txt", False, None), ("plain.txt", True, None), ("back.txt", True, None),
                                   ("hid.txt", True, 0x2), ("sys.txt", True, 0x6), ("new-hidden.txt", True, 0x2)):
            path = os.path.join(src, rel)
            mode = os.stat(path).st_mode
            if bool(mode & 0o222) != writable:
                errs.append(f"SRC/{rel}: mode {oct(mode)}, expected {'write bits' if writable else 'no write bits'}")
            try:
                got = int(os.getxattr(path, "user.DOSATTRIB").decode().strip("\0"), 16) & (HIDDEN | SYSTEM)
            except OSError:
                got = None
            if (got or None) != dos:
                errs.append(f"SRC/{rel}: hidden/system in user.DOSATTRIB {got}, expected {dos}")
        return errs

    steps = [
        step("CreateFileW h \\ro.txt OPEN_EXISTING FILE_WRITE_ATTRIBUTES", status=OK),
        step("setbasic h 0x1", "setbasic-readonly", status=OK, fileinfo__attrs=has_bits(READONLY)),
        step("close h", status=OK),
        step("GetFileAttributesW \\ro.txt", "readonly-read-back", status=OK, fileinfo__attrs="0x21"),
        step("DeleteFileW \\ro.txt", "delete-readonly", status=CANNOT_DELETE, win32=5),
        step("CreateFileW h \\ro.txt CREATE_ALWAYS GENERIC_WRITE", "overwrite-readonly", status=ACCESS_DENIED),
        step("SetFileAttributesW \\hid.txt 0x2", "set-hidden", status=OK),
        step("GetFileAttributesW \\hid.txt", "hidden-read-back", status=OK, fileinfo__attrs="0x22"),
        step("SetFileAttributesW \\sys.txt 0x6", "set-hidden-system", status=OK),
        step("GetFileAttributesW \\sys.txt", "hidden-system-read-back", status=OK, fileinfo__attrs="0x26"),
        # Overwriting a hidden file without asking for hidden is refused (the driver's check).
        step("CreateFileW h \\hid.txt CREATE_ALWAYS GENERIC_WRITE", "overwrite-hidden-plain", status=ACCESS_DENIED),
        step("SetFileAttributesW \\back.txt 0x1", status=OK),
        step("SetFileAttributesW \\back.txt 0x80", "normal-clears-readonly", status=OK),
        step("GetFileAttributesW \\back.txt", "normal-read-back", status=OK,
             fileinfo__attrs=lacks_bits(READONLY | HIDDEN | SYSTEM)),
        step("GetFileAttributesW \\plain.txt", "plain", status=OK, fileinfo__attrs="0x20"),
        step("GetFileAttributesW \\folder", "folder", status=OK, fileinfo__attrs=has_bits(0x10)),
        step("CreateFileW n \\new-hidden.txt CREATE_NEW GENERIC_WRITE attrs=0x2", "create-hidden", status=OK,
             fileinfo__attrs=has_bits(HIDDEN)),
        step("close n"),
        step("CreateFileW d \\ OPEN_EXISTING GENERIC_READ backup", status=OK),
        step("list d *.txt", "listing-shows-attributes", status=OK,
             check=lambda line: attrs_in_listing(line, {"ro.txt": "0x21", "hid.txt": "0x22", "sys.txt": "0x26",
                                                        "plain.txt": "0x20", "new-hidden.txt": "0x22"})),
        step("close d"),
    ]
    tree = {n: "x" for n in ("ro.txt", "hid.txt", "sys.txt", "plain.txt", "back.txt")}
    tree["folder"] = DIR
    return Scenario("attributes", steps, tree=tree, after={"ro.txt": "x", "hid.txt": "x"}, checks=[stored])


def attrs_in_listing(line, want):
    got = {e["name"]: e["attrs"] for e in line.get("entries", [])}
    bad = {n: got.get(n) for n, a in want.items() if got.get(n) != a}
    return f"listing attrs {bad}, expected {want}" if bad else None


def sd_check(owner_rights, others_rights, others_lacks):
    """The owner is the caller and holds owner_rights; every other account holds others_rights
    and none of others_lacks."""

    def check(line):
        sd = line.get("sd") or {}
        me = sd.get("process_user")
        if sd.get("owner") != me:
            return f"owner {sd.get('owner')}, expected the caller {me}"
        bad = []
        for ace in sd.get("aces", []):
            mask = int(ace["mask"], 16)
            if ace["type"] != "allow":
                continue
            if ace["sid"] == me:
                if mask & owner_rights != owner_rights:
                    bad.append(f"owner mask {ace['mask']} lacks {owner_rights:#x}")
            elif mask & others_lacks or mask & others_rights != others_rights:
                bad.append(f"{ace['sid']} mask {ace['mask']} (wanted {others_rights:#x}, none of {others_lacks:#x})")
        return "; ".join(bad) + f" in {sd.get('sddl')}" if bad else None

    return check


def security(umask=None):
    owner_file = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA
    if umask is None:
        others, lacks = 0, DATA_RIGHTS
    else:
        others, lacks = FILE_READ_DATA, FILE_WRITE_DATA | FILE_APPEND_DATA
    steps = [
        step("GetFileSecurityW \\doc.txt", "file", status=OK, check=sd_check(owner_file, others, lacks)),
        step("GetFileSecurityW \\tool.exe", "exe", status=OK,
             check=sd_check(owner_file | FILE_EXECUTE, others | (0 if umask is None else FILE_EXECUTE), lacks)),
        step("GetFileSecurityW \\folder", "folder", status=OK, check=sd_check(0x1f01ff, others, lacks)),
        step("CreateFileW h \\tool.exe OPEN_EXISTING GENERIC_EXECUTE", "open-to-run", status=OK),
        step("close h"),
    ]
    name = "security" if umask is None else "security_umask022"
    args = [] if umask is None else ["-o", f"umask={umask}"]
    return Scenario(name, steps, tree={"doc.txt": "d", "tool.exe": "MZ", "folder": DIR}, args=args)


def deletes():
    steps = [
        # POSIX: the name goes when the disposing handle closes, while another stays open.
        step("CreateFileW q \\posix.txt OPEN_EXISTING GENERIC_READ", status=OK),
        step("CreateFileW p \\posix.txt OPEN_EXISTING DELETE", status=OK),
        step("dispose p posix", "dispose-posix", status=OK),
        step("CreateFileW x \\posix.txt OPEN_EXISTING GENERIC_READ", "posix-pending", status=DELETE_PENDING),
        step("close p", "posix-deleted-at-its-close", status=OK, cleanup_delete=True),
        # Windows 10 NTFS removes the name now; Wine keeps it openable until q closes too.
        step("CreateFileW x \\posix.txt OPEN_EXISTING GENERIC_READ", "posix-name-after-close", status=OK),
        step("close x"),
        step("read q 0 10", "posix-read-through-survivor", status=OK, text="x"),
        step("close q", status=OK),
        step("CreateFileW x \\posix.txt OPEN_EXISTING GENERIC_READ", "posix-name-gone", status=NAME_NOT_FOUND),
        # Classic: the name stays, pending, until the last handle closes.
        step("CreateFileW q \\classic.txt OPEN_EXISTING GENERIC_READ", status=OK),
        step("CreateFileW c \\classic.txt OPEN_EXISTING DELETE", status=OK),
        step("dispose c classic", "dispose-classic", status=OK),
        step("close c", status=OK),
        step("CreateFileW x \\classic.txt OPEN_EXISTING GENERIC_READ", "classic-pending", status=DELETE_PENDING),
        step("close q", "classic-deleted-at-last-close", status=OK, cleanup_delete=True),
        step("CreateFileW u \\undo.txt OPEN_EXISTING DELETE", status=OK),
        step("dispose u classic", status=OK),
        step("dispose u classic 0", "dispose-undone", status=OK),
        step("close u", status=OK),
        step("CreateFileW k \\doc.txt OPEN_EXISTING GENERIC_READ delete_on_close", "delete-on-close", status=OK),
        step("close k", status=OK, cleanup_delete=True),
        step("CreateFileW n \\temp.txt CREATE_NEW GENERIC_WRITE delete_on_close", "new-delete-on-close", status=OK),
        step("write n 0 gone", status=OK),
        step("close n", status=OK),
        step("DeleteFileW \\plain.txt", "DeleteFileW", status=OK),
        step("DeleteFileW \\plain.txt", "DeleteFileW-again", status=NAME_NOT_FOUND, win32=2),
        step("CreateFileW hold \\held.txt OPEN_EXISTING GENERIC_READ share=3", "hold-without-share-delete",
             status=OK),
        step("DeleteFileW \\held.txt", "delete-held", status=SHARING_VIOLATION, win32=32),
        step("MoveFileExW \\held.txt \\moved.txt", "rename-held", status=SHARING_VIOLATION, win32=32),
        step("close hold", status=OK),
        step("RemoveDirectoryW \\full", "remove-non-empty", status=NOT_EMPTY, win32=145),
        step("RemoveDirectoryW \\empty", "remove-empty", status=OK),
        step("DeleteFileW \\full", "DeleteFileW-on-folder", status=IS_A_DIRECTORY, win32=5),
        step("RemoveDirectoryW \\held.txt", "RemoveDirectoryW-on-file", status="0xc0000103", win32=267),
    ]
    tree = {n: "x" for n in ("posix.txt", "classic.txt", "undo.txt", "doc.txt", "plain.txt", "held.txt")}
    tree.update({"full/f.txt": "f", "empty": DIR})
    after = {"posix.txt": ABSENT, "classic.txt": ABSENT, "undo.txt": "x", "doc.txt": ABSENT, "temp.txt": ABSENT,
             "plain.txt": ABSENT, "held.txt": "x", "moved.txt": ABSENT, "full/f.txt": "f", "empty": ABSENT}
    return Scenario("deletes", steps, tree=tree, after=after)


def renames():
    steps = [
        step("MoveFileExW \\a.txt \\b.txt", "collision", status=NAME_COLLISION, win32=183),
        step("MoveFileExW \\a.txt \\b.txt replace", "replace", status=OK),
        step("MoveFileExW \\c.txt \\sub\\c.txt", "across-folders", status=OK),
        step("MoveFileExW \\sub \\moved", "folder-with-content", status=OK),
        step("MoveFileExW \\x.txt \\nodir\\x.txt", "missing-target-parent", status=PATH_NOT_FOUND, win32=3),
        step("MoveFileExW \\d.txt \\dir2 replace", "replace-a-folder", status=ACCESS_DENIED, win32=5),
        # Windows changes the case on disk; Wine's own MoveFileExW would leave it, so this
        # checks that parlin gets the new case into SRC anyway.
        step("MoveFileExW \\case.txt \\CASE.TXT", "case-only", status=OK),
        step("CreateFileW h \\case.txt OPEN_EXISTING GENERIC_READ", "case-only-read-back", status=OK,
             normalized="\\CASE.TXT"),
        step("close h"),
        step("CreateFileW h \\open.txt OPEN_EXISTING GENERIC_WRITE|DELETE", status=OK),
        step("rename h \\renamed.txt", "rename-open-handle", status=OK),
        step("write h 0 after", "write-through-old-handle", status=OK),
        step("close h", status=OK),
        step("CreateFileW h \\renamed.txt OPEN_EXISTING GENERIC_READ", status=OK),
        step("read h 0 100", "read-after-rename", status=OK, text="after678"),
        step("close h"),
    ]
    tree = {"a.txt": "A", "b.txt": "B", "c.txt": "C", "d.txt": "D", "x.txt": "X", "case.txt": "c",
            "open.txt": "12345678", "sub/in.txt": "in", "dir2": DIR}
    after = {"a.txt": ABSENT, "b.txt": "A", "c.txt": ABSENT, "moved/c.txt": "C", "moved/in.txt": "in",
             "sub": ABSENT, "x.txt": "X", "d.txt": "D", "dir2": DIR, "case.txt": ABSENT, "CASE.TXT": "c",
             "open.txt": ABSENT, "renamed.txt": "after678"}
    return Scenario("renames", steps, tree=tree, after=after)


def names():
    steps = [
        step("CreateFileW h \\MIXED.txt OPEN_EXISTING GENERIC_READ", "case-insensitive-open", status=OK,
             normalized="\\Mixed.Txt"),
        step("read h 0 10", status=OK, text="m"),
        step("close h"),
        step("CreateFileW h \\mixed.TXT CREATE_NEW GENERIC_WRITE", "create-other-case", status=NAME_COLLISION),
        step("CreateFileW h \\DIR\\INNER.TXT OPEN_EXISTING GENERIC_READ", "case-insensitive-path", status=OK),
        step("close h"),
        step("CreateFileW h \\nul CREATE_NEW GENERIC_WRITE", "nul", status=OK, information=CREATED),
        step("write h 0 n", status=OK),
        step("close h"),
        step("CreateFileW h \\con CREATE_NEW GENERIC_WRITE", "con", status=OK, information=CREATED),
        step("close h"),
        # A literal ':' is a stream separator; WinFsp-FUSE has no streams, the driver refuses it.
        step("CreateFileW h \\a:b CREATE_NEW GENERIC_WRITE", "colon-literal", status=NAME_INVALID, win32=123),
        step(f"CreateFileW h \\a{COLON}b CREATE_NEW GENERIC_WRITE", "colon-private-use", status=OK,
             normalized=f"\\a{COLON}b"),
        step("write h 0 colon", status=OK),
        step("close h"),
        step(f"CreateFileW h \\c{COLON}d OPEN_EXISTING GENERIC_READ", "colon-made-in-src", status=OK),
        step("read h 0 10", status=OK, text="cd"),
        step("close h"),
        step("CreateFileW d \\ OPEN_EXISTING GENERIC_READ backup", status=OK),
        step("list d", "listing-keeps-case", status=OK,
             check=lambda line: names_are(line, {"Mixed.Txt", "DIR", "nul", "con", f"a{COLON}b", f"c{COLON}d"})),
        step("close d"),
    ]
    tree = {"Mixed.Txt": "m", "DIR/Inner.txt": "i", f"c{COLON}d": "cd"}
    after = {"nul": "n", "con": "", f"a{COLON}b": "colon", "a:b": ABSENT}
    return Scenario("names", steps, tree=tree, after=after)


def names_are(line, want):
    got = [e["name"] for e in line.get("entries", [])]
    if sorted(got) != sorted(want):
        return f"names {sorted(got)}, expected {sorted(want)}"
    return None


def listing():
    tree = {"big": DIR}
    for i in range(1000):
        ext = ("txt", "log", "TXT", "dat")[i % 4]
        tree[f"big/e{i:04d}.{ext}"] = ""
    tree["big/sub.txt"] = DIR  # a folder matches a pattern too
    # A folder other than the root lists "." and ".." too, as on NTFS.
    every = {os.path.basename(k) for k in tree if k.startswith("big/")} | {".", ".."}

    def matching(pred):
        return {n for n in every if pred(n)}

    txt = matching(lambda n: n.lower().endswith(".txt"))
    tens = matching(lambda n: n[2:4] == "12")  # e?12?.*
    steps = [
        step("CreateFileW d \\big OPEN_EXISTING GENERIC_READ backup", status=OK),
        step("list d", "all", status=OK, check=lambda line: once_each(line, every)),
        step("list d *.txt", "txt-pattern", status=OK, check=lambda line: once_each(line, txt)),
        step("list d *.none", "no-match", status=NO_SUCH_FILE),
        step("list d E0999.DAT", "exact-name-other-case", status=OK,
             check=lambda line: once_each(line, {"e0999.dat"})),
        step("close d"),
        step("FindFiles \\big *", "FindFiles-all", status=OK, check=lambda line: once_each(line, every)),
        step("FindFiles \\big e?12?.*", "FindFiles-pattern", status=OK, check=lambda line: once_each(line, tens)),
        step("FindFiles \\big *.TxT", "FindFiles-case", status=OK, check=lambda line: once_each(line, txt)),
    ]
    return Scenario("listing", steps, tree=tree)


def once_each(line, want):
    got = [e["name"] for e in line.get("entries", [])]
    dup = sorted({n for n in got if got.count(n) > 1})
    missing, extra = sorted(set(want) - set(got)), sorted(set(got) - set(want))
    if dup or missing or extra:
        return f"{len(got)} entries; twice: {dup[:10]}; missing {len(missing)}: {missing[:10]}; extra: {extra[:10]}"
    return None


def notices():
    """Changes another program makes in SRC reach Windows programs as the layer reports them:
    the path upper-cased (the volume is case-insensitive), a filter and an action."""
    FILE_NAME, DIR_NAME, SIZE, LAST_WRITE = 0x1, 0x2, 0x8, 0x10
    ADDED, REMOVED, MODIFIED = 1, 2, 3

    def told(*want):
        """Each (path, filter bits, action) is among the calls; a call needs one of the bits."""

        def check(line):
            calls = line.get("calls", [])
            missing = [w for w in want if not any(
                c["path"] == w[0] and int(c["filter"], 16) & w[1] and c["action"] == w[2] for c in calls)]
            return f"no call for {missing} among {calls}" if missing else None

        return check

    changes = [
        # change in SRC, calls the layer must have received
        ("src-create new.txt hello", ("\\NEW.TXT", FILE_NAME, ADDED)),
        ("src-append new.txt more", ("\\NEW.TXT", SIZE | LAST_WRITE, MODIFIED)),
        ("src-mkdir made", ("\\MADE", DIR_NAME, ADDED)),
        ("src-create made/inner.txt x", ("\\MADE\\INNER.TXT", FILE_NAME, ADDED)),
        ("src-rename new.txt renamed.txt", ("\\NEW.TXT", FILE_NAME, REMOVED), ("\\RENAMED.TXT", FILE_NAME, ADDED)),
        ("src-attrs made/inner.txt 0x2", ("\\MADE\\INNER.TXT", 0x4, MODIFIED)),
        ("src-delete renamed.txt", ("\\RENAMED.TXT", FILE_NAME, REMOVED)),
        # Windows says DIR_NAME; the watcher learns of a removal when the entry's type can no
        # longer be read, and parlin reports it as a file's (FILE_NAME), so either is accepted.
        ("src-rmdir empty", ("\\EMPTY", DIR_NAME | FILE_NAME, REMOVED)),
    ]
    steps = [
        # A program watching X: holds a handle on it: that open is also the first operation,
        # before which parlin sends no notification (the layer's volume may not exist yet).
        step("CreateFileW watch \\ OPEN_EXISTING GENERIC_READ backup", status=OK),
        step("notifications 300"),
    ]
    for change, *want in changes:
        label = change.split()[0]
        steps += [
            step(change, label, rc=0),
            step("sleep 250"),  # the change's last calls land in its own batch
            step(f"notifications 3000 {len(want)}", label, check=told(*want)),
        ]
    return Scenario("notices", steps, tree={"empty": DIR}, after={"made/inner.txt": "x", "renamed.txt": ABSENT})


def source_comes_back(way):
    """SRC itself removed and made again, or renamed away and back, under a live mount (from
    Linux, as the bridge's users do): parlin says so once on standard error and serves on; once
    it watches SRC again it announces the root, and a file then made directly in SRC is
    announced at once. Nothing made in the renamed folder while it is elsewhere is announced."""
    FILE_NAME, ADDED = 0x1, 1

    def act(src):
        deadline = time.monotonic() + 40
        while not os.path.exists(os.path.join(src, "go")) and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(1.0)  # the scenario takes GO's notices first
        if way == "removed":
            shutil.rmtree(src)
            os.mkdir(src)
            with open(os.path.join(src, "early.txt"), "w") as f:
                f.write("before watching resumes")
        else:
            away = src + "-away"
            os.rename(src, away)
            time.sleep(2.5)
            with open(os.path.join(away, "elsewhere.txt"), "w") as f:
                f.write("not in SRC")
            time.sleep(0.3)
            os.rename(away, src)

    def calls_with(*want, unwanted=()):
        def check(line):
            calls = line.get("calls", [])
            missing = [w for w in want if not any(c["path"] == w for c in calls)]
            extra = [c for c in calls if c["path"] in unwanted]
            return f"missing {missing}, unwanted {extra}, among {calls}" if missing or extra else None

        return check

    def one_line(run, src):
        said = [line for line in run.get("stderr", "").splitlines() if "停止监视源目录的变化" in line]
        return [] if len(said) == 1 else [f"{len(said)} lines about the watching, 1 expected: {run.get('stderr')!r}"]

    steps = [
        step("CreateFileW watch \\ OPEN_EXISTING GENERIC_READ backup", status=OK),
        step("notifications 300"),
        step("src-create go x", rc=0),
        step("notifications 2000 1"),
        step("sleep 500"),
        step("notifications 0"),
        # Removing SRC from Linux removes GO first, and the watch still in place reports it.
        step(f"notifications 8000 {2 if way == 'removed' else 1}", "root",
             check=calls_with("\\", unwanted=("\\ELSEWHERE.TXT",))),
        step("src-create new.txt hello", "new", rc=0),
        step("notifications 2000 1", "new", check=calls_with("\\NEW.TXT")),
        step("GetFileAttributesW \\new.txt", "served", status=OK),
    ]
    return Scenario(f"source-{way}", steps, during=act, checks=[one_line], after={"new.txt": "hello"})


def startup():
    steps = [
        step("volinfo", "volinfo", status=OK, total=Pred(lambda v: v and v > 0, "> 0")),
        step("GetFileAttributesW \\", "root", status=OK, fileinfo__attrs=has_bits(0x10)),
    ]
    return Scenario("startup", steps, checks=[mounted_with(case_sensitive=0, read_only=0, posix_unlink_rename=1),
                                              cache_warnings(0)])


def cache_warnings(count):
    """A check that standard error holds `count` lines about -o FileInfoTimeout=-1."""

    def check(run, src):
        said = [line for line in run.get("stderr", "").splitlines() if "FileInfoTimeout=-1" in line]
        return [f"{len(said)} lines about FileInfoTimeout=-1, expected {count}: {said}"] if len(said) != count else []

    return check


def file_data_cache():
    """-o FileInfoTimeout=-1 keeps file data in Windows' cache, which a change notice does not
    refresh: parlin says so in one line, and mounts all the same."""
    steps = [
        step("CreateFileW r \\file.txt OPEN_EXISTING GENERIC_READ", "open", status=OK),
        step("read r 0 100", "read", status=OK, text="content"),
        step("close r"),
    ]
    return Scenario("file_data_cache", steps, tree={"file.txt": "content"}, args=["-o", "FileInfoTimeout=-1"],
                    checks=[cache_warnings(1)])


def mounted_with(**want):
    """A check that the `mounted` event, the volume as init and the probes made it, holds `want`."""

    def check(run, src):
        m = next((line for line in run.get("lines", []) if line.get("event") == "mounted"), None)
        if not m:
            return [f"no mounted event; events {[line.get('event') for line in run.get('lines', [])]}"]
        bad = {k: m.get(k) for k, v in want.items() if m.get(k) != v}
        return [f"mounted {bad}, expected {want}; event {m}"] if bad else []

    return check


def snapshot(root):
    """Every entry under `root` with its type, mode, size, times and content."""
    out = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(base, name)
            st = os.lstat(path)
            row = (oct(st.st_mode), st.st_size, st.st_mtime_ns, st.st_ctime_ns, dict_of_xattrs(path))
            if name in files:
                with open(path, "rb") as f:
                    row += (f.read(),)
            out[os.path.relpath(path, root)] = row
    return out


def dict_of_xattrs(path):
    try:
        return {n: os.getxattr(path, n) for n in os.listxattr(path)}
    except OSError:
        return {}


def read_only():
    """-o ro: the volume is read-only for Windows programs, and every request that would change
    the source ends with STATUS_MEDIA_WRITE_PROTECTED (Win32 19, what Windows gives on a
    read-only volume) before anything reaches it; reads, listings and change notices work."""
    WRITE_PROTECTED = "0xc00000a2"
    refused = dict(status=WRITE_PROTECTED, win32=19)
    changes = [
        # request, label
        ("CreateFileW h \\file.txt OPEN_EXISTING GENERIC_WRITE", "open-for-writing"),
        ("CreateFileW h \\file.txt OPEN_EXISTING GENERIC_READ|GENERIC_WRITE", "open-read-write"),
        ("CreateFileW h \\file.txt OPEN_EXISTING FILE_APPEND_DATA", "open-to-append"),
        ("CreateFileW h \\file.txt TRUNCATE_EXISTING GENERIC_WRITE", "TRUNCATE_EXISTING"),
        ("CreateFileW h \\file.txt CREATE_ALWAYS GENERIC_READ", "CREATE_ALWAYS-existing"),
        ("CreateFileW h \\file.txt OPEN_EXISTING GENERIC_READ delete_on_close", "delete-on-close"),
        ("CreateFileW h \\new.txt CREATE_NEW GENERIC_WRITE", "CREATE_NEW"),
        ("CreateFileW h \\new.txt OPEN_ALWAYS GENERIC_READ", "OPEN_ALWAYS-new"),
        ("CreateFileW h \\new.txt CREATE_ALWAYS GENERIC_WRITE", "CREATE_ALWAYS-new"),
        ("CreateDirectoryW \\newdir", "CreateDirectoryW"),
        ("DeleteFileW \\file.txt", "DeleteFileW"),
        ("RemoveDirectoryW \\empty", "RemoveDirectoryW"),
        ("MoveFileExW \\file.txt \\moved.txt", "MoveFileExW"),
        ("MoveFileExW \\dir \\moved", "MoveFileExW-folder"),
        ("MoveFileExW \\file.txt \\other.txt replace", "MoveFileExW-replace"),
        ("SetFileAttributesW \\file.txt 0x3", "SetFileAttributesW"),
        ("SetFileAttributesW \\dir 0x12", "SetFileAttributesW-folder"),
    ]
    steps = [step(text, label, **refused) for text, label in changes]
    steps += [
        # Through handles that may change attributes, times or the name, but not the data.
        step("CreateFileW a \\file.txt OPEN_EXISTING FILE_WRITE_ATTRIBUTES|DELETE", "open-for-attributes",
             status=OK),
        step("setbasic a 0x1", "SetFileAttributes-on-handle", **refused),
        step("setbasic a 0 0 0 0x01b0000000000000 0", "SetFileTime", **refused),
        step("dispose a posix", "dispose-posix", **refused),
        step("dispose a classic", "dispose-classic", **refused),
        step("rename a \\renamed.txt", "rename-on-handle", **refused),
        step("close a", status=OK),
        # Reads go on as before.
        step("CreateFileW r \\file.txt OPEN_EXISTING GENERIC_READ", "open-for-reading", status=OK),
        step("read r 0 100", "read", status=OK, text="content"),
        step("info r", "info", status=OK, fileinfo__size=7),
        step("seteof r 0", "SetEndOfFile-on-read-handle", status=ACCESS_DENIED),
        step("close r", status=OK),
        step("GetFileAttributesW \\file.txt", "GetFileAttributesW", status=OK, fileinfo__attrs="0x20"),
        step("GetFileSecurityW \\file.txt", "GetFileSecurityW", status=OK),
        step("FindFiles \\ *", "FindFiles", status=OK,
             check=lambda line: names_are(line, {"file.txt", "other.txt", "dir", "empty"})),
        step("CreateFileW d \\dir OPEN_EXISTING GENERIC_READ backup", status=OK, normalized="\\dir"),
        step("list d", "list", status=OK, check=lambda line: names_are(line, {".", "..", "inner.txt"})),
        step("close d"),
        step("volinfo", "volinfo", status=OK),
        # Another program still changes the source, and Windows programs hear of it.
        step("CreateFileW watch \\ OPEN_EXISTING GENERIC_READ backup", status=OK),
        step("notifications 300"),
        step("src-create dir/made.txt made", "src-create", rc=0),
        step("sleep 250"),
        step("notifications 3000 1", "notice", check=lambda line: None if any(
            c["path"] == "\\DIR\\MADE.TXT" for c in line.get("calls", [])) else f"no notice in {line.get('calls')}"),
        step("CreateFileW r \\dir\\made.txt OPEN_EXISTING GENERIC_READ", status=OK),
        step("read r 0 100", "read-what-src-made", status=OK, text="made"),
        step("close r"),
    ]
    tree = {"file.txt": "content", "other.txt": "other", "dir/inner.txt": "x", "empty": DIR}
    before = {}

    def unchanged(run, src):
        after = snapshot(src)
        # What the scenario made in SRC itself, and the time of the folder it made it in.
        after.pop(os.path.join("dir", "made.txt"), None)
        keys = (set(before) | set(after)) - {"dir"}
        return [f"SRC changed: {k}: {before.get(k)!r} -> {after.get(k)!r}"
                for k in sorted(keys) if before.get(k) != after.get(k)]

    return Scenario("read_only", steps, tree=tree, args=["-o", "volname=Mirror,ro"],
                    prepare=lambda src: before.update(snapshot(src)),
                    checks=[mounted_with(read_only=1), unchanged])


def scenarios():
    return [listing(), dispositions(), data(), attributes(), security(), security("022"), deletes(), renames(),
            names(), notices(), source_comes_back("removed"), source_comes_back("renamed"), startup(),
            read_only(), file_data_cache()]
