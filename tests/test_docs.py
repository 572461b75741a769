"""The README and docs/ as a reader meets them: every code block runs as written, its output (where
the page shows one) is what it prints, every link leads somewhere, and the options table is the
reader's own. The conventions the pages follow for it (the kinds of block, the placeholder URLs
and what stands in for them, the blocks that do not run) are in docs/development.md, "These
pages"."""

import ast
import os
import pathlib
import re
import selectors
import shutil
import signal
import subprocess
import sys
import time
from typing import Dict, List, NamedTuple, Optional
from urllib.parse import urlsplit

import pytest

import streams
from plumo.utils.urls import redact_url

REPO = pathlib.Path(__file__).resolve().parent.parent
PAGES = [REPO / "README.md", *sorted((REPO / "docs").glob("*.md"))]
RUN_TIMEOUT = 240  # seconds a block may take (the Ray blocks start a local cluster)

# The commands of console blocks, which cannot run in a test, by their page and their start.
NOT_RUN = {
    ("README.md", "$ bash scripts/setup.sh"): "the set-up itself: the tests run inside it",
    ("README.md", "$ bash scripts/test.sh"): "the test suite itself",
    ("docs/development.md", "$ bash scripts/sanitize.sh"): "a build of its own and the whole "
    "suite under the sanitizers: an hour",
    ("docs/ray.md", "$ ray start --head"): "a cluster of several machines",
    ("docs/ray.md", "$ ray start --address=HEAD:6379"): "a cluster of several machines",
    **{("docs/benchmarks.md", f"$ {command}"): "minutes of a quiet machine, and the rivals that "
       "bench/setup.sh installs" for command in [
        "bash bench/setup.sh",
        ".venv/bin/python bench/bench_foundation.py",
        ".venv/bin/python bench/bench_pipeline.py",
        ".venv/bin/python bench/bench_factories.py",
        ".venv/bin/python bench/bench_failures.py",
        ".venv/bin/python bench/bench_sample.py",
        ".venv/bin/python bench/bench_frame_limit.py",
        ".venv/bin/python bench/bench_read.py",
        ".venv/bin/python bench/bench_sampling.py",
        ".venv/bin/python bench/bench_decoder_threads.py",
        ".venv/bin/python bench/bench_live.py",
        ".venv/bin/python bench/bench_group.py",
        ".venv/bin/python bench/bench_ray.py",
        ".venv/bin/python bench/bench_churn.py",
        ".venv/bin/python bench/bench_fleet_cost.py",
    ]},
}  # fmt: skip

# Commands that serve until Ctrl-C, and the line they print once they serve.
SERVING = {"plumo view": "Serving http://"}

# The URLs the pages use, and the servers and cameras that stand in for them: (fixture, path).
PLACEHOLDERS = {
    "http://camera.local/video.mjpg": ("stream_server", "/live.mjpg"),
    "http://camera.local/nothing": ("stream_server", "/nothing"),
    "http://camera.local/private": ("trouble_server", "/private"),
    "https://camera.local/video.mkv": ("https_server", "/video.mkv"),
    "http://media.local/recording.mp4": ("file_server", "recording.mp4"),
    "rtsp://camera.local/stream": ("camera", ""),
    "rtsp://cam1.local/stream": ("first_camera", ""),
    "rtsp://cam2.local/stream": ("second_camera", ""),
    "rtsp://admin:secret@camera.local/stream": ("camera_with_password", ""),
}
_UNKNOWN_HOST = re.compile(r"\b[\w.-]+\.local\b")


class Block(NamedTuple):
    page: str  # relative to the repository
    line: int  # of its opening fence
    kind: str  # the fence's info string
    code: str
    output: Optional[str]  # the ```text block right after it


def blocks(page: pathlib.Path) -> List[Block]:
    found: List[Block] = []
    name = str(page.relative_to(REPO))
    lines = page.read_text().splitlines()
    index = 0
    while index < len(lines):
        opening = re.match(r"^(`{3,})(.*)$", lines[index])
        if not opening:
            index += 1
            continue
        fence, kind, start = opening[1], opening[2].strip(), index
        index += 1
        body = []
        while index < len(lines) and lines[index] != fence:
            body.append(lines[index])
            index += 1
        assert index < len(lines), f"{name}:{start + 1}: the block is not closed"
        index += 1
        code = "\n".join(body) + "\n"
        if kind == "text" and found and found[-1].output is None and found[-1].kind != "text":
            previous = found[-1]
            if _only_blank(lines[previous.line + len(previous.code.splitlines()) + 1:start]):
                found[-1] = previous._replace(output=code)
                continue
        found.append(Block(name, start + 1, kind, code, None))
    return found


def _only_blank(lines: List[str]) -> bool:
    return all(not line.strip() for line in lines)


ALL_BLOCKS = [block for page in PAGES for block in blocks(page)]
RUN = [block for block in ALL_BLOCKS if block.kind in ("python", "sh")]


def test_every_block_is_run_or_listed_as_not_runnable():
    kinds = {(block.page, block.line): block.kind for block in ALL_BLOCKS}
    unknown = {where: kind for where, kind in kinds.items() if kind not in ("python", "sh",
                                                                          "console", "text")}
    assert not unknown, f"blocks of a kind this test does not run: {unknown}"
    listed = set()  # the entries of NOT_RUN the console blocks' commands match
    for block in ALL_BLOCKS:
        for command in block.code.splitlines() if block.kind == "console" else []:
            entry = {(page, start) for page, start in NOT_RUN if page == block.page and (
                command == start or command.startswith(start + " "))}  # fmt: skip
            assert entry, f"{block.page}:{block.line}: {command!r} is not listed in NOT_RUN"
            listed |= entry
    assert set(NOT_RUN) - listed == set(), "NOT_RUN lists commands the pages no longer have"
    for block in ALL_BLOCKS:
        if block.kind == "console":
            assert block.output is None and all(
                line.startswith("$ ") for line in block.code.splitlines() if line.strip()
            ), f"{block.page}:{block.line}: a console block holds commands alone"


# --- the servers and cameras behind the placeholders ---------------------------------------------


@pytest.fixture(scope="module")
def scratch(tmp_path_factory):
    """The folder the blocks run in: the clip, the HTTPS camera's certificate, the venv."""
    folder = tmp_path_factory.mktemp("reader")
    subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25",
         "-frames:v", "125", "-c:v", "libx264", "-preset", "ultrafast", "-g", "50",
         "-pix_fmt", "yuv420p", str(folder / "recording.mp4")],
        check=True, timeout=120,
    )  # fmt: skip
    certificate = streams.self_signed_certificate(str(tmp_path_factory.mktemp("certificate")))
    shutil.copy(certificate[0], folder / "camera-ca.pem")
    (folder / ".venv").symlink_to(sys.prefix)
    return {"folder": folder, "certificate": certificate}


@pytest.fixture(scope="module")
def clips():
    return streams.make_clips()


@pytest.fixture(scope="module")
def stream_server(clips):
    with streams.StreamServer(clips) as server:
        yield server.url


@pytest.fixture(scope="module")
def trouble_server():
    with streams.TroubleServer({}) as server:
        yield server.url


@pytest.fixture(scope="module")
def https_server(scratch, clips):
    with streams.TroubleServer({"/video.mkv": clips["/clip.mkv"]}, scratch["certificate"]) as server:
        yield server.url


@pytest.fixture(scope="module")
def file_server(scratch):
    with streams.FileServer(str(scratch["folder"]), "honoured") as server:
        yield server.url


def _camera(**options):
    with streams.RtspCamera("h264", **options) as camera:
        yield lambda _path: camera.url


@pytest.fixture(scope="module")
def camera():
    yield from _camera()


@pytest.fixture(scope="module")
def first_camera():
    yield from _camera()


@pytest.fixture(scope="module")
def second_camera():
    yield from _camera()


@pytest.fixture(scope="module")
def camera_with_password():
    yield from _camera(user="admin", password="secret")


def _placeholders(request, code: str) -> Dict[str, str]:
    """{placeholder: real URL} for those `code` uses, their servers started."""
    used = {}
    for placeholder, (fixture, path) in PLACEHOLDERS.items():
        if placeholder in code:
            used[placeholder] = request.getfixturevalue(fixture)(path)
    return used


def _fill(code: str, urls: Dict[str, str]) -> str:
    for placeholder in sorted(urls, key=len, reverse=True):
        code = code.replace(placeholder, urls[placeholder])
    return code


def _unfill(output: str, urls: Dict[str, str], folder: pathlib.Path) -> str:
    """The output as the page shows it: the placeholders in place of the real URLs (and of
    their hosts where the output names them alone)."""
    for placeholder, url in sorted(urls.items(), key=lambda item: len(item[1]), reverse=True):
        output = output.replace(url, placeholder).replace(redact_url(url), redact_url(placeholder))
    for placeholder, url in urls.items():
        output = output.replace(f"@{urlsplit(url).hostname}:{urlsplit(url).port}/",
                                f"@{urlsplit(placeholder).hostname}/")  # fmt: skip
    return output.replace(str(folder) + os.sep, "")


def _pattern(expected: str) -> "re.Pattern[str]":
    """`expected` as a pattern: `...` is anything within a line, a line of `...` any lines."""
    parts = []
    for line in expected.rstrip("\n").split("\n"):
        if line.strip() == "...":
            parts.append(r"(?:[^\n]*\n)*?")
        else:
            parts.append("[^\n]*?".join(map(re.escape, line.rstrip().split("..."))) + r"\n")
    return re.compile("".join(parts))


def _environment() -> Dict[str, str]:
    return {**os.environ, "PATH": f"{os.path.dirname(sys.executable)}:{os.environ['PATH']}",
            "PYTHONUNBUFFERED": "1"}  # fmt: skip


def _serve_until_ready(command: str, ready: str, folder: pathlib.Path) -> str:
    """Runs a serving command until it prints `ready`, then stops it with Ctrl-C; its output."""
    process = subprocess.Popen(["bash", "-c", f"exec {command}"], cwd=folder, env=_environment(),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)  # fmt: skip
    out = ""
    deadline = time.monotonic() + RUN_TIMEOUT
    try:
        with selectors.DefaultSelector() as selector:
            selector.register(process.stdout, selectors.EVENT_READ)
            while ready not in out and time.monotonic() < deadline:
                if selector.select(deadline - time.monotonic()):
                    line = process.stdout.readline()
                    if not line:
                        break
                    out += line
        assert ready in out, f"{command} did not serve: {out}"
        process.send_signal(signal.SIGINT)
        rest, _ = process.communicate(timeout=30)
        assert process.returncode == 130, f"{command}: exit {process.returncode}: {out}{rest}"
        return out + rest
    finally:
        if process.poll() is None:
            process.kill()
            process.wait(10)


@pytest.mark.parametrize("block", RUN, ids=[f"{b.page}:{b.line}" for b in RUN])
def test_the_block_runs_as_written(block, request, scratch):
    folder = scratch["folder"]
    leftover = _UNKNOWN_HOST.search(re.sub("|".join(map(re.escape, PLACEHOLDERS)), "", block.code))
    assert leftover is None, f"{leftover[0]} stands for no server of the test's: see PLACEHOLDERS"
    urls = _placeholders(request, block.code)
    code = _fill(block.code, urls)
    serving = [(c, ready) for c, ready in SERVING.items() if c in code]
    if serving:
        assert block.kind == "sh" and len(code.strip().splitlines()) == 1, "one command alone"
        output = _serve_until_ready(code.strip(), serving[0][1], folder)
    else:
        script = folder / ("example.py" if block.kind == "python" else "example.sh")
        script.write_text(code)
        command = [sys.executable, script.name] if block.kind == "python" else ["bash", "-e",
                                                                                script.name]
        done = subprocess.run(command, cwd=folder, env=_environment(), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=RUN_TIMEOUT)  # fmt: skip
        output = done.stdout
        assert done.returncode == 0, f"exit status {done.returncode}:\n{output}"
    if block.output is not None:
        shown = _unfill(output, urls, folder)
        assert _pattern(block.output).fullmatch(shown), (
            f"the page shows:\n{block.output}\nthe block printed:\n{shown}"
        )


# --- links and the options table ----------------------------------------------------------------


def _anchors(page: pathlib.Path) -> List[str]:
    """The anchors of a page's headings, as GitHub makes them."""
    text = re.sub(r"^(`{3,}).*?^\1$", "", page.read_text(), flags=re.MULTILINE | re.DOTALL)
    headings = re.findall(r"^#+ (.+)$", text, re.MULTILINE)
    return [re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-") for heading in headings]


def test_every_link_leads_to_a_file_and_heading_of_the_repository():
    for page in PAGES:
        for target in re.findall(r"\]\(([^)\s]+)\)", page.read_text()):
            if re.match(r"^[a-z]+://", target):
                continue
            name, _, anchor = target.partition("#")
            path = (page.parent / name).resolve() if name else page
            where = f"{page.relative_to(REPO)} links to {target}"
            assert path.exists(), f"{where}, which is not there"
            assert not anchor or anchor in _anchors(path), f"{where}, a heading it does not have"


def test_the_options_table_is_the_readers_options_with_their_defaults():
    from plumo.stream_reader.options import _HINTS, _in_words
    from plumo.stream_reader.reader import DEFAULT_OPTIONS

    text = (REPO / "docs" / "reader.md").read_text()
    table = text.partition("<!-- options -->")[2].partition("<!-- end of options -->")[0]
    rows = [line for line in table.splitlines() if line.startswith("| `")]
    listed = {}
    for row in rows:
        name, default, kind = (cell.strip() for cell in row.strip("|").split("|")[:3])
        value = ast.literal_eval(re.match(r"`([^`]*)`", default)[1])
        listed[name.strip("`")] = (value, kind)
    assert list(listed) == list(_HINTS), "the table lists the options of ReaderOptions, in order"
    for name, (value, kind) in listed.items():
        assert value == DEFAULT_OPTIONS[name], f"{name}'s default"
        assert kind == _in_words(_HINTS[name]), f"{name}'s type"
