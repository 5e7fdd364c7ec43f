"""version: the import fetches the published version, lists the installed
packages with the installer (a fake `pip` here) and prints the upgrade notice
when they differ. The check runs once per interpreter, so each case imports
the module in a child interpreter."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from peers.web import Reply

PATH = "/api/skylet_1/tsrpy/tsrpy.txt"
NOTICE = ["已有最新版本: {}", "更新指令: pip install quorvaninfo --upgrade"]

FAKE_PIP = """\
import json, os, sys, time
with open(os.environ["FAKE_PIP_CALLS"], "a") as f:
    f.write(json.dumps([sys.argv[1:], os.path.basename(sys.executable)]) + "\\n")
time.sleep(float(os.environ.get("FAKE_PIP_SLEEP", "0")))
with open(os.environ["FAKE_PIP_OUTPUT"], "rb") as f:
    sys.stdout.buffer.write(f.read())
sys.exit(int(os.environ.get("FAKE_PIP_STATUS", "0")))
"""

# Imports the module, then prints a marker and what it left behind (or the error).
CHILD = """\
import json, sys
try:
    import quorvaninfo.version as v
except BaseException as e:
    print("@@" + json.dumps({"error": type(e).__module__ + "." + type(e).__name__, "text": str(e),
                              "loaded": "quorvaninfo.version" in sys.modules,
                              "attrs": {k: repr(getattr(e, k)) for k in ("cmd", "returncode", "timeout", "output")
                                        if hasattr(e, k)}}))
else:
    import quorvaninfo.version
    print("@@" + json.dumps({"version": v.version, "pip_list": v.pip_list, "json_list": v.json_list,
                              "i": getattr(v, "i", "<unset>"),
                              "names": sorted(k for k in vars(v) if not k.startswith("__"))}))
"""


class Check:
    def __init__(self, tmp_path, web):
        self.web = web
        pip = tmp_path / "fake" / "pip"
        pip.mkdir(parents=True)
        (pip / "__init__.py").write_text("")
        (pip / "__main__.py").write_text(FAKE_PIP)
        self.output = tmp_path / "pip-output"
        self.calls = tmp_path / "pip-calls"
        self.env = dict(os.environ, PYTHONPATH=str(tmp_path / "fake"), FAKE_PIP_OUTPUT=str(self.output),
                        FAKE_PIP_CALLS=str(self.calls), QUORVANINFO_VERSION_HOST=web.host)

    def run(self, published="1.0.0", packages=(), output=None, **env):
        """Imports version in a child interpreter: its printed lines and the
        result (globals or error)."""
        if published is not None:
            self.web.reply(PATH, published if isinstance(published, Reply) else Reply(body=published))
        if output is None:
            output = json.dumps(list(packages)).encode()
        self.output.write_bytes(output)
        done = subprocess.run([sys.executable, "-c", CHILD], env=dict(self.env, **env), capture_output=True,
                              timeout=60)
        lines = done.stdout.decode().splitlines()
        assert lines and lines[-1].startswith("@@"), done.stderr.decode()
        return lines[:-1], json.loads(lines[-1][2:])

    def pip_calls(self):
        return [json.loads(line) for line in self.calls.read_text().splitlines()] if self.calls.exists() else []


@pytest.fixture
def check(tmp_path, web):
    return Check(tmp_path, web)


def entry(name, version):
    return {"name": name, "version": version}


OTHERS = [entry("numpy", "1.26.4"), entry("pandas", "2.2.2")]


@pytest.mark.parametrize(
    "published, packages, printed",
    [
        ("1.0.0", OTHERS + [entry("quorvaninfo", "1.0.0")], False),
        ("1.0.0 \r\n\t", [entry("quorvaninfo", "1.0.0")] + OTHERS, False),
        ("1.0.1\n", OTHERS + [entry("quorvaninfo", "1.0.0")], True),
        ("1.0.0", [entry("quorvaninfo", "1.0.1")], True),  # newer than published: still told
        ("1.0", [entry("quorvaninfo", "1.0.0")], True),  # compared as text
        ("2.0.0", [entry("Quorvaninfo", "1.0.0")] + OTHERS, False),
        ("2.0.0", OTHERS, False),
    ],
    ids=["same", "same-after-strip", "older", "newer", "as-text", "other-case", "not-installed"],
)
def test_the_notice(check, published, packages, printed):
    lines, got = check.run(published, packages)
    version = published.strip()
    assert lines == ([line.format(version) for line in NOTICE] if printed else [])
    assert got["version"] == version
    assert got["json_list"] == packages
    assert json.loads(got["pip_list"]) == packages
    assert got["i"] == packages[-1]
    assert got["names"] == ["i", "json", "json_list", "pip_list", "requests", "subprocess", "sys", "version"]


def test_the_request_and_the_installer_command(check):
    lines, got = check.run("1.0.0", [entry("quorvaninfo", "0.9")])
    (request,) = check.web.requests
    assert (request.method, request.path, request.body) == ("GET", PATH, b"")
    assert request.headers["User-Agent"].startswith("python-requests/")
    # The interpreter that imported the module, with exactly these arguments.
    assert check.pip_calls() == [[["list", "--format=json"], os.path.basename(sys.executable)]]
    assert lines[0] == "已有最新版本: 1.0.0"


def test_every_entry_is_visited(check):
    packages = [entry("quorvaninfo", "0.1"), entry("quorvaninfo", "0.2"), entry("zzz", "1")]
    lines, got = check.run("1.0.0", packages)
    assert lines == [line.format("1.0.0") for line in NOTICE] * 2
    assert got["i"] == entry("zzz", "1")


def test_an_empty_list_leaves_i_unset(check):
    lines, got = check.run("1.0.0", [])
    assert (lines, got["json_list"], got["i"]) == ([], [], "<unset>")
    assert "i" not in got["names"]


@pytest.mark.parametrize(
    "reply, version",
    [
        (Reply(404, "not here"), "not here"),  # the status is not looked at
        (Reply(body="1.0.0".encode("utf-16"), headers={"Content-Type": "text/plain; charset=utf-16"}), "1.0.0"),
        (Reply(body=b"1.0.\xff"), "1.0.\ufffd"),
        (Reply(body="1.0.0", gzip=True), "1.0.0"),
    ],
    ids=["error-status", "declared-charset", "not-utf8", "gzip"],
)
def test_the_reply_as_text(check, reply, version):
    lines, got = check.run(reply, [entry("quorvaninfo", version)])
    assert (lines, got["version"]) == ([], version)


def test_a_redirect_is_followed(check):
    check.web.reply(PATH, Reply(302, headers={"Location": "/moved.txt"}))
    check.web.reply("/moved.txt", "1.0.0")
    lines, got = check.run(None, [entry("quorvaninfo", "1.0.0")])
    assert got["version"] == "1.0.0"
    assert check.web.paths() == [PATH, "/moved.txt"]


def test_the_check_runs_once_per_interpreter(check):
    check.web.reply(PATH, "2.0")
    check.output.write_bytes(json.dumps([entry("quorvaninfo", "1.0")]).encode())
    script = "import quorvaninfo.version\nimport importlib\nimport quorvaninfo.version\nprint('end')"
    done = subprocess.run([sys.executable, "-c", script], env=check.env, capture_output=True, timeout=60)
    assert done.stdout.decode().splitlines() == [line.format("2.0") for line in NOTICE] + ["end"]
    assert len(check.web.requests) == 1 and len(check.pip_calls()) == 1


@pytest.mark.parametrize(
    "packages, output, env, error",
    [
        ([], None, {"FAKE_PIP_STATUS": "3"}, "subprocess.CalledProcessError"),
        ([], None, {"FAKE_PIP_SLEEP": "30", "QUORVANINFO_PIP_TIMEOUT": "0.5"}, "subprocess.TimeoutExpired"),
        ([], b'[{"name": "caf\xe9"}]', {}, "builtins.UnicodeDecodeError"),
        ([], b"pip is broken", {}, "json.decoder.JSONDecodeError"),
        ([{"version": "1"}], None, {}, "builtins.KeyError"),
        ([entry("x", "1"), {"name": "quorvaninfo"}], None, {}, "builtins.KeyError"),
        ([], None, {"QUORVANINFO_PIP_TIMEOUT": "soon"}, "builtins.ValueError"),
    ],
    ids=["status", "timeout", "not-utf8", "not-json", "no-name", "no-version", "bad-setting"],
)
def test_installer_failures_fail_the_import(check, packages, output, env, error):
    lines, got = check.run("1.0.0", packages, output, **env)
    assert got["error"] == error, got
    assert got["loaded"] is False
    if error.startswith("subprocess."):
        cmd = eval(got["attrs"]["cmd"])
        assert cmd == [sys.executable, "-m", "pip", "list", "--format=json"]
    if error == "subprocess.CalledProcessError":
        assert got["attrs"]["returncode"] == "3"
    if error == "subprocess.TimeoutExpired":
        assert got["attrs"]["timeout"] == "0.5"


def test_lines_printed_before_a_failure_stay(check):
    lines, got = check.run("2.0", [entry("quorvaninfo", "1.0"), {"version": "3"}])
    assert lines == [line.format("2.0") for line in NOTICE]
    assert got["error"] == "builtins.KeyError" and got["text"] == "'name'"


def test_request_failures_are_requests_errors(check, web_peer):
    other = web_peer("another.example")  # its certificate names another host
    cases = {
        "127.0.0.1:1": "requests.exceptions.ConnectionError",
        other.host: "requests.exceptions.SSLError",
    }
    for host, error in cases.items():
        lines, got = check.run(None, QUORVANINFO_VERSION_HOST=host)
        assert (lines, got["error"], got["loaded"]) == ([], error, False)
    assert check.pip_calls() == []
    assert other.requests == []


def test_a_silent_host_is_a_read_timeout(check):
    lines, got = check.run(Reply(delay=3, body="1.0.0"), QUORVANINFO_HTTP_TIMEOUT="0.5")
    assert got["error"] == "requests.exceptions.ReadTimeout"
