"""Runs the built `tarsel` command-line tool on small fixtures and checks exit status,
standard output, standard error and the files it writes.

usage: run_cli_tests.py PATH_TO_TARSEL

Every case runs in a fresh temporary directory holding the fixtures, so paths in
messages are the short relative names below and every case sees the files unchanged.
"""

import json
import os
import re
import stat
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field

FIXTURES = {
    "doc.json": '{"name": "Zoë", "tags": ["a", "b"], "n": {"x": 1, "y": [true, null]}}',
    # The error, a misspelt keyword, lies on line 3 after four characters of two,
    # two, three and four bytes: column 11 in characters, 20 in bytes.
    "bad.json": '{\n  "a": 1,\n  "ñé€😀": tru\n}\n',
    "crlf.json": "[1,\r\n 2,\r\n ]",
    "empty.json": "",
    # Ends inside the array: the error lies at the end of the text.
    "unclosed.json": "[1,\n 2",
    "patch.json": '{"n": {"x": null, "z": "é"}, "tags": null, "new": [1]}',
    "array.json": "[1, 2]",
    "string.json": '"text"',
    "old.json": "keep me",
}

DOC_COMPACT = '{"name":"Zoë","tags":["a","b"],"n":{"x":1,"y":[true,null]}}'
DOC_INDENT_2 = """{
  "name": "Zoë",
  "tags": [
    "a",
    "b"
  ],
  "n": {
    "x": 1,
    "y": [
      true,
      null
    ]
  }
}"""
N_INDENT_4 = '{\n    "x": 1,\n    "y": [\n        true,\n        null\n    ]\n}'
MERGED = '{"name":"Zoë","n":{"y":[true,null],"z":"é"},"new":[1]}'
BAD = "bad.json:3:11: invalid keyword (expected true, false, or null)"
BAD_STDIN = BAD.replace("bad.json", "<stdin>")

# A symbolic link every case finds beside the fixtures, and must leave a link.
LINKS = {"link.json": "old.json"}

# A wrong call: one line naming the reason and the command's usage.
USAGE = re.compile(r"tarsel: [^\n]+; usage: tarsel [^\n]+\n\Z")
MISSING = "tarsel: missing.json: No such file or directory\n"


@dataclass
class Case:
    name: str
    args: list[str]
    status: int
    stdout: str | None = ""  # None: not checked
    stderr: str | re.Pattern[str] = ""
    stdin: str = ""
    # Files the case must leave behind besides the fixtures, with their exact text.
    files: dict[str, str] = field(default_factory=dict)
    # Text expected through the named pipe "pipe", made for this case; it must
    # stay a pipe (a device cannot be replaced by a file renamed over it).
    pipe: str | None = None
    # Permission bits given to fixtures before the run, and those files must
    # have after it; the tool runs with the umask 022.
    chmod: dict[str, int] = field(default_factory=dict)
    modes: dict[str, int] = field(default_factory=dict)


CASES = [
    # Help, version and wrong calls.
    Case("version", ["--version"], 0, stdout=None),
    Case("help", ["--help"], 0, stdout=None),
    Case("help after a command", ["get", "--help"], 0, stdout=None),
    Case("help as a command", ["help"], 0, stdout=None),
    Case("no command", [], 2, stderr=re.compile(r"usage: tarsel [^\n]+\n\Z")),
    Case("unknown command", ["lint", "doc.json"], 2, stderr=USAGE),
    Case("unknown option", ["format", "--tabs", "doc.json"], 2, stderr=USAGE),
    Case("indent not a number", ["format", "--indent", "x", "doc.json"], 2, stderr=USAGE),
    Case("indent negative", ["format", "--indent=-1", "doc.json"], 2, stderr=USAGE),
    Case("indent without value", ["format", "--indent"], 2, stderr=USAGE),
    Case("minify takes no indent", ["minify", "--indent", "2", "doc.json"], 2, stderr=USAGE),
    Case("check takes no output", ["check", "-o", "out.json", "doc.json"], 2, stderr=USAGE),
    Case("indent above 64", ["format", "--indent", "65", "doc.json"], 2, stderr=USAGE),
    Case(
        "format takes one file",
        ["format", "doc.json", "array.json"],
        2,
        stderr=re.compile(r"\Atarsel: unexpected argument 'array\.json'; usage: tarsel format "),
    ),
    Case("get needs a pointer", ["get"], 2, stderr=USAGE),
    Case("merge needs a patch", ["merge", "doc.json"], 2, stderr=USAGE),
    Case("merge reads stdin once", ["merge", "-", "-"], 2, stderr=USAGE),
    Case("-o without a file", ["minify", "doc.json", "-o"], 2, stderr=USAGE),
    # check
    Case("check valid", ["check", "doc.json"], 0, stdout="doc.json: ok\n"),
    Case(
        "check column in characters on line 3",
        ["check", "doc.json", "bad.json", "array.json"],
        1,
        stdout=f"doc.json: ok\n{BAD}\narray.json: ok\n",
    ),
    Case(
        "check CR LF lines",
        ["check", "crlf.json"],
        1,
        stdout="crlf.json:3:2: trailing comma is not allowed\n",
    ),
    Case(
        "check errors at the end of the text",
        ["check", "empty.json", "unclosed.json"],
        1,
        stdout="empty.json:1:1: empty input or whitespace only\nunclosed.json:2:3: unclosed container\n",
    ),
    Case(
        "check missing file",
        ["check", "missing.json", "doc.json"],
        2,
        stdout="doc.json: ok\n",
        stderr=MISSING,
    ),
    Case(
        "check missing and invalid",
        ["check", "bad.json", "missing.json"],
        2,
        stdout=BAD + "\n",
        stderr=MISSING,
    ),
    Case(
        "check invalid after missing",
        ["check", "missing.json", "bad.json"],
        2,
        stdout=BAD + "\n",
        stderr=MISSING,
    ),
    Case("check directory", ["check", "."], 2, stderr="tarsel: .: Is a directory\n"),
    Case("check a pipe by name", ["check", "/dev/stdin"], 0, stdin="[1]", stdout="/dev/stdin: ok\n"),
    Case("check stdin", ["check"], 0, stdin=FIXTURES["doc.json"], stdout="<stdin>: ok\n"),
    Case("check stdin invalid", ["check", "-"], 1, stdin=FIXTURES["bad.json"], stdout=BAD_STDIN + "\n"),
    # format and minify
    Case("format", ["format", "doc.json"], 0, stdout=DOC_INDENT_2 + "\n"),
    Case("format indent 4", ["format", "--indent", "4", "doc.json"], 0, stdout=None),
    Case("format indent 0 is compact", ["format", "--indent=0", "doc.json"], 0, stdout=DOC_COMPACT + "\n"),
    Case(
        "format indent 64",
        ["format", "--indent", "64", "doc.json"],
        0,
        stdout=json.dumps(json.loads(FIXTURES["doc.json"]), indent=64, ensure_ascii=False) + "\n",
    ),
    Case("format stdin", ["format"], 0, stdin=FIXTURES["doc.json"], stdout=DOC_INDENT_2 + "\n"),
    Case("format invalid", ["format", "bad.json"], 1, stderr=BAD + "\n"),
    Case("format missing", ["format", "missing.json"], 2, stderr=MISSING),
    Case("minify", ["minify", "doc.json"], 0, stdout=DOC_COMPACT + "\n"),
    Case("minify stdin", ["minify", "-"], 0, stdin=FIXTURES["doc.json"], stdout=DOC_COMPACT + "\n"),
    Case("minify stdin invalid", ["minify"], 1, stdin=FIXTURES["bad.json"], stderr=BAD_STDIN + "\n"),
    Case("minify file named like an option", ["minify", "--", "-x.json"], 2, stderr=re.compile("-x.json")),
    # get
    Case("get element", ["get", "/tags/1", "doc.json"], 0, stdout='"b"\n'),
    Case("get empty pointer", ["get", "", "doc.json"], 0, stdout=DOC_COMPACT + "\n"),
    Case("get indented", ["get", "--indent", "4", "/n", "doc.json"], 0, stdout=N_INDENT_4 + "\n"),
    Case("get stdin", ["get", "/n/x"], 0, stdin=FIXTURES["doc.json"], stdout="1\n"),
    Case(
        "get past the end",
        ["get", "/tags/2", "doc.json"],
        1,
        stderr="tarsel: doc.json: no value at pointer '/tags/2'\n",
    ),
    Case(
        "get pointer without slash",
        ["get", "name", "doc.json"],
        1,
        stderr="tarsel: doc.json: no value at pointer 'name'\n",
    ),
    Case("get invalid", ["get", "/a", "bad.json"], 1, stderr=BAD + "\n"),
    # merge
    Case("merge", ["merge", "doc.json", "patch.json"], 0, stdout=MERGED + "\n"),
    Case("merge scalar patch replaces", ["merge", "doc.json", "array.json"], 0, stdout="[1,2]\n"),
    Case(
        "merge into a non-object",
        ["merge", "string.json", "patch.json"],
        0,
        stdout='{"n":{"z":"é"},"new":[1]}\n',
    ),
    Case(
        "merge target from stdin",
        ["merge", "-", "patch.json"],
        0,
        stdin=FIXTURES["doc.json"],
        stdout=MERGED + "\n",
    ),
    Case("merge invalid patch", ["merge", "doc.json", "bad.json"], 1, stderr=BAD + "\n"),
    Case("merge missing target", ["merge", "missing.json", "patch.json"], 2, stderr=MISSING),
    # -o: exactly the library's text, no line feed; replaced only on success.
    Case("format -o", ["format", "-o", "out.json", "doc.json"], 0, files={"out.json": DOC_INDENT_2}),
    Case(
        "minify -o from stdin",
        ["minify", "-o", "out.json"],
        0,
        stdin=FIXTURES["doc.json"],
        files={"out.json": DOC_COMPACT},
    ),
    Case("-o - is standard output", ["minify", "-o", "-", "doc.json"], 0, stdout=DOC_COMPACT + "\n"),
    Case(
        "get -o",
        ["get", "-o", "out.json", "/n", "doc.json"],
        0,
        files={"out.json": '{"x":1,"y":[true,null]}'},
    ),
    Case("merge -o", ["merge", "doc.json", "patch.json", "-o", "out.json"], 0, files={"out.json": MERGED}),
    Case(
        "merge -o scalar result",
        ["merge", "-o", "out.json", "doc.json", "array.json"],
        0,
        files={"out.json": "[1,2]"},
    ),
    Case(
        "-o replaces its own input",
        ["minify", "-o", "doc.json", "doc.json"],
        0,
        files={"doc.json": DOC_COMPACT},
    ),
    Case(
        "-o makes a new file as the umask says",
        ["minify", "-o", "out.json", "doc.json"],
        0,
        files={"out.json": DOC_COMPACT},
        modes={"out.json": 0o644},
    ),
    Case(
        "-o keeps the mode of the file it replaces",
        ["minify", "-o", "old.json", "doc.json"],
        0,
        files={"old.json": DOC_COMPACT},
        chmod={"old.json": 0o640},
        modes={"old.json": 0o640},
    ),
    Case("-o through a link", ["minify", "-o", "link.json", "doc.json"], 0, files={"old.json": DOC_COMPACT}),
    Case("-o to a named pipe", ["minify", "-o", "pipe", "doc.json"], 0, pipe=DOC_COMPACT),
    Case("-o to a directory", ["minify", "-o", ".", "doc.json"], 2, stderr=re.compile("Is a directory")),
    Case(
        "-o kept on invalid input",
        ["minify", "-o", "old.json", "bad.json"],
        1,
        stderr=BAD + "\n",
        files={"old.json": "keep me"},
    ),
    Case(
        "-o kept on unresolved pointer",
        ["get", "-o", "old.json", "/x", "doc.json"],
        1,
        stderr="tarsel: doc.json: no value at pointer '/x'\n",
        files={"old.json": "keep me"},
    ),
    Case(
        "-o into a missing directory",
        ["minify", "-o", "nodir/out.json", "doc.json"],
        2,
        stderr=re.compile(r"\Atarsel: nodir/out.json: [^\n]*No such file or directory\n\Z"),
    ),
]


def run_case(binary: str, case: Case) -> list[str]:
    problems = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in FIXTURES.items():
            with open(os.path.join(tmp, name), "w", encoding="utf-8", newline="") as f:
                f.write(text)
        for name, target in LINKS.items():
            os.symlink(target, os.path.join(tmp, name))
        for name, mode in case.chmod.items():
            os.chmod(os.path.join(tmp, name), mode)
        pipe = os.path.join(tmp, "pipe")
        if case.pipe is not None:
            # Opened for reading before the run so that the tool's open for
            # writing does not block; the text fits in the pipe's buffer.
            os.mkfifo(pipe)
            reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
        proc = subprocess.run(
            [binary, *case.args],
            cwd=tmp,
            input=case.stdin.encode(),
            capture_output=True,
            timeout=30,
            umask=0o022,
        )
        out, err = proc.stdout.decode(), proc.stderr.decode()
        if case.pipe is not None:
            try:
                got = os.read(reader, 1 << 16).decode()
            except BlockingIOError:
                got = ""
            os.close(reader)
            if got != case.pipe:
                problems.append(f"pipe gave {got!r}, expected {case.pipe!r}")
            if not stat.S_ISFIFO(os.lstat(pipe).st_mode):
                problems.append("pipe is no longer a named pipe")
            os.unlink(pipe)
        if proc.returncode != case.status:
            problems.append(f"exit status {proc.returncode}, expected {case.status}")
        if case.stdout is not None and out != case.stdout:
            problems.append(f"stdout {out!r}, expected {case.stdout!r}")
        if isinstance(case.stderr, re.Pattern):
            if not case.stderr.search(err):
                problems.append(f"stderr {err!r} does not match {case.stderr.pattern!r}")
        elif err != case.stderr:
            problems.append(f"stderr {err!r}, expected {case.stderr!r}")
        expected = {name: text for name, text in FIXTURES.items()} | case.files
        for name, text in expected.items():
            with open(os.path.join(tmp, name), encoding="utf-8", newline="") as f:
                got = f.read()
            if got != text:
                problems.append(f"{name} holds {got!r}, expected {text!r}")
        for name, mode in case.modes.items():
            got_mode = stat.S_IMODE(os.stat(os.path.join(tmp, name)).st_mode)
            if got_mode != mode:
                problems.append(f"{name} has mode {got_mode:o}, expected {mode:o}")
        for name, target in LINKS.items():
            link = os.path.join(tmp, name)
            if not os.path.islink(link) or os.readlink(link) != target:
                problems.append(f"{name} is no longer a link to {target}")
        # Nothing else, in particular no temporary file of a failed or finished -o.
        extra = set(os.listdir(tmp)) - set(expected) - set(LINKS)
        if extra:
            problems.append(f"unexpected files {sorted(extra)}")
    return problems


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary = os.path.abspath(sys.argv[1])
    failed = 0
    for case in CASES:
        problems = run_case(binary, case)
        if problems:
            failed += 1
            print(f"FAIL {case.name}: tarsel {' '.join(case.args)}")
            for p in problems:
                print(f"    {p}")
    print(f"{len(CASES) - failed} of {len(CASES)} cases passed")
    return 1 if failed else 0


if __name__ == "__main__":
    raise SystemExit(main())
