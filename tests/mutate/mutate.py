#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause
"""Mutation campaign over the product code.

Lists the mutation points of the tool's and the support library's C++
sources, builds a seeded random sample of mutants, each in a private copy
of the tree (one per worker, reused between mutants and between runs), runs
the test suite against each and writes the table of outcomes with the
score: killed and timed-out mutants over those that built. The checkout is
only read; mutants are written into the copies alone.
"""
import argparse
import fnmatch
import hashlib
import json
import os
import queue
import random
import re
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
# Every .cc file below these folders is product code.
PRODUCT_DIRS = ("certtool", "lib/libmarlock")
PRESET = "ci"
# Warnings stay warnings: a mutant that only leaves a variable unused is
# still a fault the tests should catch, not a build failure.
CONFIGURE_ARGS = ("-DX509TOOL_WERROR=OFF",)
OPERATORS = ("relational", "logical", "negate", "call-delete", "return-const",
             "off-by-one", "break-continue", "flag-clear")


# ---- Lexing -------------------------------------------------------------

@dataclass(frozen=True)
class Tok:
    kind: str    # "id", "num", "str", "op"
    text: str
    start: int
    end: int


TOKEN_RE = re.compile(r"""
    (?P<space>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<str>(?:u8|[uUL])?R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)"
           |(?:u8|[uUL])?"(?:\\.|[^"\\\n])*"
           |(?:u8|[uUL])?'(?:\\.|[^'\\\n])*')
  | (?P<num>\.?\d(?:'\w|[eEpP][+-]|[\w.])*)
  | (?P<id>[A-Za-z_]\w*)
  | (?P<op>>>=|<<=|<=>|->\*|\.\.\.|::|->|\+\+|--|<<|>>|<=|>=|==|!=|&&|\|\||[-+*/%^&|]=
         |[{}\[\]();:,.?~!+\-*/%^&|=<>\#])
""", re.VERBOSE | re.DOTALL)


def directive_end(text, pos):
    """End of the preprocessor line starting at pos, continuations included."""
    while True:
        nl = text.find("\n", pos)
        if nl < 0:
            return len(text)
        if not text[:nl].rstrip("\r").endswith("\\"):
            return nl
        pos = nl + 1


def tokenize(text):
    """The tokens of a C++ source; comments and preprocessor lines dropped."""
    toks, pos, line_start = [], 0, True
    while pos < len(text):
        if line_start and text[pos] == "#":
            pos = directive_end(text, pos)
            continue
        m = TOKEN_RE.match(text, pos)
        if not m:
            raise ValueError(f"cannot read the source at offset {pos}")
        kind = m.lastgroup if m.lastgroup != "delim" else "str"
        if kind == "space":
            line_start = line_start or "\n" in m.group()
        elif kind != "comment":
            toks.append(Tok(kind, m.group(), m.start(), m.end()))
            line_start = False
        pos = m.end()
    return toks


# ---- Where each token stands ----------------------------------------------

KEYWORDS = frozenset("""
    alignas alignof auto bool break case catch char const constexpr continue co_return decltype
    default delete do double else enum explicit extern false float for goto if inline int long
    mutable namespace new noexcept nullptr operator private protected public return short signed
    sizeof static static_assert static_cast struct switch template this throw true try typedef
    typeid typename union unsigned using virtual void volatile while
""".split())
CODE_AFTER = frozenset({")", "]", "else", "do", "try", "mutable", "noexcept", "override", "final"})


class Source:
    """One file's tokens with their brackets matched and, for each token,
    whether it is inside a function body, the innermost open bracket, the
    function (or lambda) it belongs to and whether it is compile-time only."""

    def __init__(self, text):
        self.text = text
        self.toks = tokenize(text)
        n = len(self.toks)
        self.match, self.code, self.inner = {}, [False] * n, [None] * n
        self.func, self.frozen = [None] * n, [False] * n
        self._nest()

    def t(self, i):
        return self.toks[i].text if 0 <= i < len(self.toks) else ""

    def _nest(self):
        stack = []  # (index, bracket, in code, function, frozen)
        for i, tok in enumerate(self.toks):
            top = stack[-1] if stack else (None, None, False, None, False)
            if tok.text in (")", "]", "}") and stack:
                opener = stack.pop()[0]
                self.match[opener], self.match[i] = i, opener
                top = stack[-1] if stack else (None, None, False, None, False)
            self.code[i], self.func[i], self.frozen[i] = top[2], top[3], top[4]
            self.inner[i] = "{" if top[1] == "{" and top[2] else top[1]
            if tok.text == "{":
                code = self._opens_code(i, top[2])
                func = i if code and (not top[2] or self._is_lambda(i)) else top[3]
                stack.append((i, "{", code, func, top[4]))
            elif tok.text in ("(", "["):
                frozen = top[4] or self.t(i - 1) == "static_assert"
                stack.append((i, tok.text, top[2], top[3], frozen))

    def _opens_code(self, i, in_code):
        prev = self.t(i - 1)
        if prev in CODE_AFTER or (prev == "const" and self.t(i - 2) == ")"):
            return True
        return in_code and prev in (";", "{", "}", ":")

    def _is_lambda(self, i):
        prev = self.t(i - 1)
        if prev in ("]", "mutable"):
            return True
        return prev == ")" and self.t(self.match.get(i - 1, 0) - 1) == "]"

    def line(self, offset):
        return self.text.count("\n", 0, offset) + 1

    def span(self, i, j):
        """The text of tokens i..j."""
        return self.text[self.toks[i].start:self.toks[j].end]


# ---- Mutation points ---------------------------------------------------

@dataclass
class Mutant:
    id: int
    file: str
    line: int
    operator: str
    start: int
    end: int
    replacement: str
    before: str = ""
    after: str = ""
    outcome: str = ""
    failing: str = ""

    def apply(self, text):
        # Removed lines stay as blank ones: every line keeps its number, so
        # that __LINE__ in reports and the debug information do not change.
        kept_lines = "\n" * (text.count("\n", self.start, self.end) - self.replacement.count("\n"))
        return text[:self.start] + self.replacement + kept_lines + text[self.end:]


ROR = {"<": ">", ">": "<", "<=": ">=", ">=": "<=", "==": "!=", "!=": "=="}
BOUNDARY = {"<": "<=", "<=": "<", ">": ">=", ">=": ">"}
RETURN_FLIP = {"0": "1", "1": "0", "-1": "0", "true": "false", "false": "true"}
INT_RE = re.compile(r"(0[xX][0-9a-fA-F']+|0|[1-9][0-9']*)([uUlL]*)")
FLAG_RE = re.compile(r"[A-Z][A-Z0-9_]+")


def spaced(src, i):
    """A binary operator written with a blank on both sides (template
    brackets and declarators are written without)."""
    tok, text = src.toks[i], src.text
    return text[tok.start - 1:tok.start].isspace() and text[tok.end:tok.end + 1].isspace()


def in_code(src, i):
    return src.code[i] and not src.frozen[i]


def find_relational(src):
    for i, tok in enumerate(src.toks):
        if tok.text not in ROR or not in_code(src, i) or not spaced(src, i):
            continue
        if src.t(i - 1) in ("operator", "template"):
            continue
        yield "relational", i, i, ROR[tok.text]
        if tok.text in BOUNDARY:
            yield "off-by-one", i, i, BOUNDARY[tok.text]
        yield from literal_shifts(src, i)


def int_value(tok):
    m = INT_RE.fullmatch(tok.text) if tok.kind == "num" else None
    return (int(m.group(1).replace("'", ""), 0), m.group(2), tok.text[:2] in ("0x", "0X")) if m else None


def literal_shifts(src, op):
    """The integer literal on either side of a comparison, one up and one down."""
    negative = src.t(op + 1) == "-"
    sides = [(op + 1, op + 2, -1)] if negative else [(op + 1, op + 1, 1)]
    for first, last, sign in sides + [(op - 1, op - 1, 1)]:
        parsed = int_value(src.toks[last]) if 0 <= last < len(src.toks) else None
        if not parsed:
            continue
        value, suffix, hexa = parsed
        for shifted in (sign * value + 1, sign * value - 1):
            if shifted >= 0:
                yield "off-by-one", first, last, (hex(shifted) if hexa else str(shifted)) + suffix
            elif "u" not in suffix.lower():
                yield "off-by-one", first, last, f"({shifted}{suffix})"


def find_logical(src):
    for i, tok in enumerate(src.toks):
        if tok.text in ("&&", "||") and in_code(src, i) and spaced(src, i):
            yield "logical", i, i, "||" if tok.text == "&&" else "&&"


def find_negations(src):
    for i, tok in enumerate(src.toks):
        if tok.text not in ("if", "while") or src.t(i + 1) != "(" or not in_code(src, i):
            continue
        first, close = i + 2, src.match[i + 1]
        depth = 0
        for j in range(first, close):
            depth += src.t(j) in ("(", "[", "{")
            depth -= src.t(j) in (")", "]", "}")
            if depth == 0 and src.t(j) == ";":
                first = j + 1
        if first < close and not declares(src, first, close):
            yield "negate", first, close - 1, f"!({src.span(first, close - 1)})"


def declares(src, first, close):
    """Whether a condition declares a variable (if (const T *p = f())),
    which cannot be negated."""
    if src.t(first) == "auto":
        return True
    names = 0
    for j in range(first, close):
        text = src.t(j)
        if text == "=":
            return names >= 2 and src.toks[j - 1].kind == "id"
        if src.toks[j].kind == "id":
            names += 1
        elif text not in ("::", "*", "&"):
            return False
    return False


def statement_starts(src):
    for i in range(1, len(src.toks)):
        if src.inner[i] != "{" or src.frozen[i]:
            continue
        prev = src.t(i - 1)
        if prev in (";", "{", "}", "else", "do") or is_label_end(src, i - 1):
            yield i
        elif prev == ")" and src.t(src.match[i - 1] - 1) in ("if", "while", "for"):
            yield i


def is_label_end(src, i):
    if src.t(i) != ":":
        return False
    j = i - 1
    while j > 0 and src.t(j - 1) not in (";", "{", "}", ":"):
        j -= 1
    return src.t(j) in ("case", "default")


def find_call_statements(src):
    for i in statement_starts(src):
        k = i + 3 if [src.t(i), src.t(i + 1), src.t(i + 2)] == ["(", "void", ")"] else i
        k += src.t(k) == "::"
        if src.toks[k].kind != "id" or src.t(k) in KEYWORDS:
            continue
        k += 1
        while src.t(k) in ("::", ".", "->") and src.toks[k + 1].kind == "id":
            k += 2
        if src.t(k) == "(" and src.t(src.match[k] + 1) == ";":
            yield "call-delete", i, src.match[k] + 1, ";"


def return_values(src):
    """Each return statement: (return token, first and last token of its value)."""
    for i, tok in enumerate(src.toks):
        if tok.text != "return" or not in_code(src, i):
            continue
        j, depth = i + 1, 0
        while j < len(src.toks) and (depth or src.t(j) != ";"):
            depth += src.t(j) in ("(", "[", "{")
            depth -= src.t(j) in (")", "]", "}")
            j += 1
        if j > i + 1:
            yield i, i + 1, j - 1


def find_return_constants(src):
    returns = list(return_values(src))
    null_funcs = {src.func[r] for r, a, b in returns if a == b and src.t(a) == "nullptr"}
    for r, first, last in returns:
        value = src.span(first, last)
        if value in RETURN_FLIP:
            yield "return-const", first, last, RETURN_FLIP[value]
        elif src.func[r] in null_funcs and value != "nullptr":
            # No other pointer constant exists: the value a function that
            # can fail with nullptr returns on success becomes nullptr.
            yield "return-const", first, last, "nullptr"


def find_break_continue(src):
    for i, tok in enumerate(src.toks):
        if tok.text in ("break", "continue") and src.t(i + 1) == ";" and in_code(src, i):
            yield "break-continue", i, i + 1, ";"


def find_flag_tests(src):
    for i, tok in enumerate(src.toks):
        if tok.text != "&" or not in_code(src, i) or not spaced(src, i):
            continue
        first, last = operand_start(src, i - 1), flag_end(src, i + 1)
        if first is not None and last is not None and src.t(first - 1) != ">":
            yield "flag-clear", first, last, "0"


def operand_start(src, i):
    """First token of the postfix expression that ends at token i."""
    while i > 0:
        text, kind = src.t(i), src.toks[i].kind
        if text in (")", "]"):
            i = src.match[i]
            before = src.toks[i - 1]
            if before.text in (")", "]") or (before.kind == "id" and before.text not in KEYWORDS):
                i -= 1
                continue
            return i
        if kind in ("id", "num") and text not in KEYWORDS:
            if src.t(i - 1) in (".", "->", "::"):
                i -= 2
                continue
            return i
        return None
    return None


def flag_end(src, i):
    """Last token of a flag operand at i: a NAME or (A | B)."""
    if src.t(i) == "(":
        return src.match[i]
    return i if FLAG_RE.fullmatch(src.t(i)) else None


FINDERS = (find_relational, find_logical, find_negations, find_call_statements,
           find_return_constants, find_break_continue, find_flag_tests)


def product_files(root):
    return sorted(str(p.relative_to(root)) for d in PRODUCT_DIRS for p in (root / d).rglob("*.cc"))


def read_source(path):
    return path.read_text(encoding="utf-8", errors="surrogateescape")


def shown(text):
    return " ".join(text.split())


def mutation_points(root):
    """Every mutant of the product code, numbered in file and offset order."""
    points = []
    for name in product_files(root):
        src = Source(read_source(root / name))
        found = [(src.toks[a].start, OPERATORS.index(op), src.toks[b].end, op, rep)
                 for finder in FINDERS for op, a, b, rep in finder(src)]
        for start, _, end, op, rep in sorted(found):
            m = Mutant(len(points) + 1, name, src.line(start), op, start, end, rep)
            first = src.text.rfind("\n", 0, start) + 1
            last = src.text.find("\n", end)
            last = len(src.text) if last < 0 else last
            mutated = m.apply(src.text)
            m.before = shown(src.text[first:last])
            m.after = shown(mutated[first:last + len(mutated) - len(src.text)])
            points.append(m)
    return points


# ---- Private copies of the tree -------------------------------------------

def tree_files(root, skip):
    """The tree's files as relative paths, build folders and .git left out."""
    for dirpath, dirs, files in os.walk(root):
        here = Path(dirpath)
        dirs[:] = [d for d in dirs if not excluded(here / d, root, skip)]
        for f in files:
            if not (here == root and f == ".git"):
                yield (here / f).relative_to(root)


def excluded(path, root, skip):
    name = path.name
    if name in (".git", "build", "__pycache__") or path.resolve() == skip:
        return True
    return path.parent == root and (name.startswith("build") or name.startswith("obj-"))


def sync_tree(root, dest, skip):
    """Makes dest hold the tree's files: those that differ are rewritten
    (with a fresh time, so the build sees them), those gone removed."""
    wanted = set(tree_files(root, skip))
    for rel in sorted(wanted):
        src, dst = root / rel, dest / rel
        if dst.is_symlink() and not src.is_symlink():
            dst.unlink()
        if src.is_symlink():
            if not (dst.is_symlink() and os.readlink(dst) == os.readlink(src)):
                dst.parent.mkdir(parents=True, exist_ok=True)
                dst.unlink(missing_ok=True)
                os.symlink(os.readlink(src), dst)
            continue
        data = src.read_bytes()
        if not dst.is_file() or dst.read_bytes() != data:
            dst.parent.mkdir(parents=True, exist_ok=True)
            dst.write_bytes(data)
        shutil.copymode(src, dst)
    for rel in set(tree_files(dest, None)) - wanted:
        (dest / rel).unlink()


# ---- Running commands ---------------------------------------------------

STOP = threading.Event()
RUNNING = set()
RUNNING_LOCK = threading.Lock()


def run(cmd, cwd, log, env=None, timeout=None):
    """Runs cmd in a session of its own, output into log; its status, or
    None when it ran out of time (the whole session is killed) or the
    campaign is stopping."""
    if STOP.is_set():
        return None
    with open(log, "wb") as out:
        proc = subprocess.Popen(cmd, cwd=cwd, stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, env=env, start_new_session=True)
    with RUNNING_LOCK:
        RUNNING.add(proc)
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        kill(proc)
        proc.wait()
        return None
    finally:
        with RUNNING_LOCK:
            RUNNING.discard(proc)


def kill(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def kill_all():
    with RUNNING_LOCK:
        for proc in RUNNING:
            kill(proc)


FAILED_RE = re.compile(r"Test\s+#\d+: (\S+) \.*\s*(.*?)\s+[\d.]+ sec\s*$")


def failed_tests(log):
    """The failing tests in ctest's order of completion, with how each failed."""
    text = Path(log).read_text(errors="replace")
    return [(m.group(1), m.group(2)) for m in map(FAILED_RE.search, text.splitlines())
            if m and m.group(2) != "Passed"]


class Worker:
    """One private copy of the tree with its own build of the suite."""

    def __init__(self, index, base, parallel):
        self.dir = base / f"w{index}"
        self.src, self.tmp = self.dir / "src", self.dir / "tmp"
        self.parallel = str(parallel)
        self.objects = {}   # product file -> {object path: digest}
        self.suite_seconds = 0.0

    def log(self, name):
        return self.dir / f"{name}.log"

    def prepare(self, skip):
        """Copies the tree, builds it and runs the unmutated suite; the
        failure's description, or None."""
        self.tmp.mkdir(parents=True, exist_ok=True)
        sync_tree(ROOT, self.src, skip)
        if run(["cmake", "--preset", PRESET, *CONFIGURE_ARGS], self.src, self.log("configure")) != 0:
            return f"configuring failed, see {self.log('configure')}"
        if not self.build():
            return f"the build failed, see {self.log('build')}"
        self.objects = {f: self.digests(objs) for f, objs in self.object_files().items()}
        began = time.monotonic()
        outcome, failing = self.test(None)
        self.suite_seconds = time.monotonic() - began
        if outcome != "survived":
            return f"the suite fails ({failing or outcome}), see {self.log('test')}"
        return None

    def object_files(self):
        """The objects that each product file is compiled into."""
        db = json.loads((self.src / "build" / PRESET / "compile_commands.json").read_text())
        objects = {}
        for entry in db:
            rel = os.path.relpath(entry["file"], self.src)
            words = shlex.split(entry["command"])
            if "-o" in words:
                out = Path(entry["directory"]) / words[words.index("-o") + 1]
                objects.setdefault(rel, []).append(out)
        return objects

    @staticmethod
    def digests(paths):
        return {p: hashlib.sha256(p.read_bytes()).hexdigest() for p in paths if p.exists()}

    def build(self):
        cmd = ["cmake", "--build", "--preset", PRESET, "--parallel", self.parallel]
        return run(cmd, self.src, self.log("build")) == 0

    def test(self, timeout):
        cmd = ["ctest", "--preset", PRESET, "-LE", "slow", "--stop-on-failure",
               "--no-tests=error", "-j", self.parallel]
        env = dict(os.environ, TMPDIR=str(self.tmp))
        status = run(cmd, self.src, self.log("test"), env, timeout)
        if status is None:
            return "timeout", ""
        failed = failed_tests(self.log("test"))
        if status == 0:
            return "survived", ""
        if failed and "Timeout" in failed[0][1]:
            return "timeout", failed[0][0]
        return "killed", failed[0][0] if failed else "(ctest status %d)" % status

    def try_mutant(self, m, original, timeout):
        """Builds and tests one mutant; the copy's file is restored after."""
        path = self.src / m.file
        path.write_text(m.apply(original), encoding="utf-8", errors="surrogateescape")
        try:
            if not self.build():
                return "build-failed", ""
            objs = self.objects.get(m.file, {})
            if self.digests(objs) == objs:
                return "equivalent", ""
            return self.test(timeout)
        finally:
            path.write_text(original, encoding="utf-8", errors="surrogateescape")


# ---- The campaign -------------------------------------------------------

def prepare_workers(workers, skip):
    errors = [None] * len(workers)

    def prepare(i):
        errors[i] = workers[i].prepare(skip)

    threads = [threading.Thread(target=prepare, args=(i,)) for i in range(len(workers))]
    for t in threads:
        t.start()
    wait_all(threads)
    return [e for e in errors if e]


def wait_all(threads):
    """Waits for the threads; on an interrupt, kills what they run first."""
    try:
        for t in threads:
            while t.is_alive():
                t.join(0.5)
    except KeyboardInterrupt:
        STOP.set()
        kill_all()
        for t in threads:
            t.join()
        raise


def run_mutants(workers, mutants, timeout):
    todo = queue.Queue()
    for m in mutants:
        todo.put(m)
    sources = {m.file: read_source(ROOT / m.file) for m in mutants}
    done, lock = [], threading.Lock()

    def work(w):
        while not STOP.is_set():
            try:
                m = todo.get_nowait()
            except queue.Empty:
                return
            m.outcome, m.failing = w.try_mutant(m, sources[m.file], timeout)
            if STOP.is_set():
                return
            with lock:
                done.append(m)
                print(f"[{len(done)}/{len(mutants)}] #{m.id} {m.file}:{m.line} {m.operator}: "
                      f"{m.outcome} {m.failing}".rstrip(), file=sys.stderr, flush=True)

    threads = [threading.Thread(target=work, args=(w,)) for w in workers]
    for t in threads:
        t.start()
    wait_all(threads)
    return sorted(done, key=lambda m: m.id)


COLUMNS = ("id", "file", "line", "operator", "before", "after", "outcome", "first failing test")


def rows(mutants, listing=False):
    for m in mutants:
        row = [str(m.id), m.file, str(m.line), m.operator, m.before, m.after]
        yield row if listing else row + [m.outcome, m.failing]


def write_tsv(path, mutants):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w") as out:
        for row in [COLUMNS, *rows(mutants)]:
            out.write("\t".join(row) + "\n")


def print_table(table, width=48):
    table = [[c if len(c) <= width else c[:width - 3] + "..." for c in row] for row in table]
    widths = [max(len(row[i]) for row in table) for i in range(len(table[0]))]
    for row in table:
        print("  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip())


def score_line(mutants):
    count = {o: sum(m.outcome == o for m in mutants)
             for o in ("killed", "timeout", "survived", "build-failed", "equivalent")}
    built = count["killed"] + count["timeout"] + count["survived"]
    score = 100.0 * (count["killed"] + count["timeout"]) / built if built else 0.0
    return (f"score: {score:.1f}% ({count['killed'] + count['timeout']} of {built} built mutants "
            f"killed or timed out: {count['killed']} killed, {count['timeout']} by timeout, "
            f"{count['survived']} survived; {count['build-failed']} did not build, "
            f"{count['equivalent']} compiled to unchanged objects)")


def choose(points, args):
    if args.file:
        points = [m for m in points
                  if any(m.file.startswith(p) or fnmatch.fnmatch(m.file, p) for p in args.file)]
    if args.ids:
        wanted = {int(x) for x in args.ids.split(",")}
        return [m for m in points if m.id in wanted]
    if args.count is not None and args.count < len(points):
        points = sorted(random.Random(args.seed).sample(points, args.count), key=lambda m: m.id)
    return points


def parse_args(argv):
    cpus = len(os.sched_getaffinity(0))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--list", action="store_true", help="print the chosen points, run nothing")
    p.add_argument("--count", type=int, help="mutants to sample (default: all)")
    p.add_argument("--seed", type=int, default=1, help="seed of the sample (default 1)")
    p.add_argument("--file", action="append", help="only files with this prefix or glob")
    p.add_argument("--ids", help="only these mutants (comma-separated ids of --list)")
    p.add_argument("--jobs", type=int, default=max(1, cpus // 2), help="workers (default CPUs / 2)")
    p.add_argument("--timeout", type=float,
                   help="seconds of testing per mutant (default 3 x the unmutated suite + 30)")
    p.add_argument("--workdir", type=Path, default=ROOT / "build" / "mutate",
                   help="where the private copies live (default build/mutate)")
    p.add_argument("--out", type=Path, help="the table (default WORKDIR/mutants.tsv)")
    args = p.parse_args(argv)
    args.parallel = max(2, cpus // max(1, args.jobs))
    return args


def campaign(args, points):
    """Prepares the workers, runs the chosen mutants; the finished ones.
    Files this build does not compile are left out before the choice."""
    base = args.workdir.resolve()
    jobs = max(1, min(args.jobs, len(choose(points, args))))
    workers = [Worker(i, base, args.parallel) for i in range(jobs)]
    print(f"preparing {jobs} copies of the tree in {base}", file=sys.stderr, flush=True)
    errors = prepare_workers(workers, base)
    if errors:
        sys.exit(f"mutate: the unmutated tree does not pass, no mutant is run: {errors[0]}")
    compiled = workers[0].objects
    left_out = sorted({m.file for m in points if not compiled.get(m.file)})
    if left_out:
        print("not compiled here, left out: " + " ".join(left_out), file=sys.stderr)
    mutants = choose([m for m in points if compiled.get(m.file)], args)
    baseline = max(w.suite_seconds for w in workers)
    timeout = args.timeout or 3 * baseline + 30
    print(f"the unmutated suite passes ({baseline:.0f} s); {len(mutants)} mutants, "
          f"{timeout:.0f} s of testing each at most", file=sys.stderr, flush=True)
    return run_mutants(workers, mutants, timeout)


def main(argv):
    sys.stdout.reconfigure(line_buffering=True)
    args = parse_args(argv)
    points = mutation_points(ROOT)
    if args.list:
        print_table([COLUMNS[:6], *rows(choose(points, args), listing=True)], width=200)
        return 0
    if not choose(points, args):
        sys.exit("mutate: no mutation point chosen")
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    began = time.monotonic()
    out = args.out or args.workdir / "mutants.tsv"
    try:
        done = campaign(args, points)
    except KeyboardInterrupt:
        print("mutate: interrupted; the checkout was not touched", file=sys.stderr)
        return 130
    write_tsv(out, done)
    print_table([list(COLUMNS), *rows(done)])
    print(score_line(done))
    minutes, seconds = divmod(int(time.monotonic() - began), 60)
    print(f"table: {out}; {len(done)} mutants in {minutes} min {seconds} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
