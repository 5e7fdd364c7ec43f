import subprocess
import sys

import pytest

IMAGE = 'tasklist /FI "IMAGENAME eq {}.exe" /SVC'
FINDSTR = "tasklist | findstr {}"


@pytest.mark.parametrize("program", ["Tessaro", "Ravelin"])
def test_image_filter_lists_the_running_program(probe, running, program):
    proc = running(f"{program}.exe")
    status, out = probe.shell(IMAGE.format(program))
    assert status == 0
    text = out.decode("big5")
    assert f"{program}.exe" in text and str(proc.pid) in text
    assert text.startswith("\r\nImage Name") and "N/A" in text
    assert probe.is_running(IMAGE.format(program), program) is True


def test_image_filter_without_a_match_prints_info_and_succeeds(probe):
    status, out = probe.shell(IMAGE.format("Tessaro"))
    assert (status, out) == (0, b"INFO: No tasks are running which match the specified criteria.\r\n")
    assert probe.is_running(IMAGE.format("Tessaro"), "Tessaro") is False


def test_findstr_keeps_matching_lines(probe, running):
    proc = running("Ravelin.exe")
    status, out = probe.shell(FINDSTR.format("Ravelin"))
    assert status == 0
    lines = out.decode().split("\r\n")
    assert lines[-1] == "" and all("Ravelin" in line for line in lines[:-1])
    assert any(line.startswith("Ravelin.exe") and str(proc.pid) in line for line in lines)
    assert probe.is_running(FINDSTR.format("Ravelin"), "Ravelin") is True


def test_findstr_without_a_match_is_an_error_carrying_the_status(probe):
    with pytest.raises(subprocess.CalledProcessError) as err:
        probe.is_running(FINDSTR.format("Ravelin"), "Ravelin")
    assert err.value.returncode == 1
    assert err.value.cmd == FINDSTR.format("Ravelin")
    assert err.value.output == b""


def test_unknown_command_fails_like_the_shell(probe):
    with pytest.raises(subprocess.CalledProcessError) as err:
        probe.is_running("tasklistx /SVC", "Tessaro")
    assert err.value.returncode == 9009


def test_command_lines_do_not_count(probe):
    # A process that only mentions the program in its arguments is not it.
    other = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)", "Tessaro.exe"])
    try:
        assert probe.is_running(IMAGE.format("Tessaro"), "Tessaro") is False
    finally:
        other.kill()
        other.wait()


def test_ended_process_is_not_running(probe, running):
    proc = running("Tessaro.exe")
    assert probe.is_running(IMAGE.format("Tessaro"), "Tessaro")
    proc.kill()
    proc.wait()
    assert not probe.is_running(IMAGE.format("Tessaro"), "Tessaro")


def test_output_that_is_not_big5_fails_strictly(probe, running):
    running(b"\x80Tessaro.exe")
    _, out = probe.shell(FINDSTR.format("Tessaro"))
    with pytest.raises(UnicodeDecodeError) as err:
        probe.is_running(FINDSTR.format("Tessaro"), "Tessaro")
    with pytest.raises(UnicodeDecodeError) as expected:
        out.decode("big5")
    assert str(err.value) == str(expected.value)


def test_big5_names_decode(probe, running):
    name = "報價Tessaro.exe".encode("big5")
    running(name)
    assert probe.is_running(FINDSTR.format("Tessaro"), "報價Tessaro") is True


def test_terminal_classes_end_the_script_without_the_terminal(probe, running, capsys):
    with pytest.raises(SystemExit) as stop:
        probe.exit_unless_terminal_runs()
    assert stop.value.code == -1
    assert capsys.readouterr().out == "Tessaro尚未開啟\n"
    running("Tessaro.exe")
    assert probe.exit_unless_terminal_runs() is None
    assert capsys.readouterr().out == ""
