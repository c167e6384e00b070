#!/usr/bin/python3
"""The desktop application as a screen reader user drives it.

The real program (velorin-update-gui --repository URL) runs on a virtual
display (Xvfb) in a D-Bus session of its own with Qt's accessibility on; this
script reads its window through AT-SPI, as screen readers do. Two simulated
pedals on the test JACK server, firmware published and served on a loopback
port by velorin-repo.

1. INSTALL UPDATE is found as a push button and pressed through its
   accessibility action; "Firmware is updated" shows and the pedal reports
   the new version.
2. The keyboard alone: Tab walks the window to PEDALS, Space opens the list,
   the other pedal is chosen with the arrow keys and Enter, Tab reaches
   INSTALL UPDATE and Space presses it; the second pedal is updated.

Exit status 0 passed, 1 failed, 77 skipped (a system piece is missing; under
CI=true that is a failure, as scripts/setup.sh installs them all).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
INNER = "VELORIN_A11Y_INNER"


def log(text):
    print(text, flush=True)


def missing_pieces():
    missing = [tool for tool in ("xvfb-run", "dbus-run-session") if shutil.which(tool) is None]
    launchers = ["/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher"]
    if not any(os.path.exists(p) for p in launchers):
        missing.append("at-spi-bus-launcher (at-spi2-core)")
    try:
        import pyatspi  # noqa: F401
    except ImportError:
        missing.append("pyatspi (python3-pyatspi)")
    return missing


def skip_or_fail(why):
    if os.environ.get("CI") == "true":
        log(f"FAIL: {why}; scripts/setup.sh installs it")
        return 1
    log(f"SKIP: {why}")
    return SKIP


# ---- the pieces around the program --------------------------------------------------


class Processes:
    def __init__(self):
        self.running = []

    def start(self, argv, **kwargs):
        process = subprocess.Popen(argv, **kwargs)
        self.running.append(process)
        return process

    def stop_all(self):
        for process in reversed(self.running):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


def jack_server(args, work, processes):
    """The fixture's server when it answers, else one of this run's own."""
    try:
        with open(args.jack_state) as state:
            name = state.read().split()[0]
        if subprocess.run([args.jack_server, "probe", name], capture_output=True, timeout=30).returncode == 0:
            return name, None
    except (OSError, IndexError):
        pass
    own_state = os.path.join(work, "jack.state")
    subprocess.run([args.jack_server, "start", own_state], check=True, timeout=60)
    with open(own_state) as state:
        return state.read().split()[0], own_state


def publish_repository(args, work, processes, firmware_files):
    """Serves a repository with these files on a loopback port; its URL.

    The one place that makes the test's repository: when repositories must
    be signed, the signing (or the user's consent to an unsigned one) goes
    here."""
    repo = os.path.join(work, "repo")
    os.makedirs(repo)
    server = processes.start([args.repo, "serve", repo, "--port", "0"], stdout=subprocess.PIPE, text=True)
    line = server.stdout.readline()
    if not line.startswith("Serving"):
        raise RuntimeError(f"velorin-repo serve said {line!r}")
    url = line.rsplit(" at ", 1)[1].strip()
    # Signed as the maker signs, with a key the application trusts from its
    # own (the test's) keys folder.
    key, public = os.path.join(work, "maker.key"), os.path.join(work, "maker.pub")
    subprocess.run([args.repo, "keygen", "--key", key, "--public", public], check=True, capture_output=True,
                   timeout=60)
    keys = os.path.join(work, "data", "Velorin", "Updater", "V2", "keys")
    os.makedirs(keys, exist_ok=True)
    shutil.copy(public, os.path.join(keys, "maker.pub"))
    subprocess.run([args.repo, "publish", "--repo", repo, "--url", url, "--key", key] + firmware_files, check=True,
                   capture_output=True, timeout=60)
    return url


def firmware(args, work, pedal_type, version):
    out = os.path.join(work, "fw")
    os.makedirs(out, exist_ok=True)
    before = set(os.listdir(out))
    subprocess.run([args.fwtool, "--type", pedal_type, "--version", version, "--out", out], check=True,
                   capture_output=True, timeout=60)
    return [os.path.join(out, f) for f in sorted(set(os.listdir(out)) - before)]


class Simulator:
    def __init__(self, args, processes, pedals):
        argv = [args.sim]
        for pedal in pedals:
            argv += ["--pedal", pedal]
        self.process = processes.start(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = 0
        while ready < len(pedals):
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("the pedal simulator ended")
            ready += '"event":"ready"' in line

    def user_versions(self):
        """ESN -> the user code's version, as the pedals report it."""
        self.process.stdin.write("summary\n")
        self.process.stdin.flush()
        versions = {}
        while True:
            line = self.process.stdout.readline()
            if not line:
                break
            if '"summary"' not in line:
                continue
            entry = json.loads(line)
            versions[entry["esn"].replace(" ", "").upper()] = entry["user_version"]
            if entry["pedal"] == self.count - 1:
                break
        return versions


# ---- reading the window through AT-SPI ----------------------------------------------


def accessibility_ready(limit):
    import pyatspi
    end = time.time() + limit
    while time.time() < end:
        try:
            pyatspi.Registry.getDesktop(0).childCount
            return True
        except Exception:
            time.sleep(0.5)
    return False


class Window:
    def __init__(self, pid):
        import pyatspi
        self.at = pyatspi
        self.pid = pid
        self.app = None

    def find_app(self, process, limit):
        end = time.time() + limit
        while time.time() < end:
            if process.poll() is not None:
                raise AssertionError(f"the program ended with status {process.returncode} before it showed up "
                                     "on the accessibility bus")
            desktop = self.at.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                try:
                    if app is not None and app.get_process_id() == self.pid:
                        self.app = app
                        return True
                except Exception:
                    pass
            time.sleep(0.5)
        return False

    def nodes(self):
        found = []

        def walk(node, depth):
            if node is None or depth > 40:
                return
            try:
                states = node.getState()
                if not states.contains(self.at.STATE_SHOWING):
                    return
                found.append(node)
                for i in range(node.childCount):
                    walk(node.getChildAtIndex(i), depth + 1)
            except Exception:
                pass

        for i in range(self.app.childCount):
            walk(self.app.getChildAtIndex(i), 0)
        return found

    def find(self, role, name, sensitive=None):
        for node in self.nodes():
            try:
                if node.getRoleName() != role or node.name != name:
                    continue
                if sensitive is not None and node.getState().contains(self.at.STATE_SENSITIVE) != sensitive:
                    continue
                return node
            except Exception:
                continue
        return None

    def wait_for(self, role, name, limit, sensitive=None):
        end = time.time() + limit
        while time.time() < end:
            node = self.find(role, name, sensitive)
            if node is not None:
                return node
            time.sleep(0.3)
        return None

    def texts(self):
        out = []
        for node in self.nodes():
            try:
                out.append(f"{node.getRoleName()}:{node.name}")
            except Exception:
                pass
        return out

    def focused(self):
        """The innermost node with the focus (a list's current row, not the list)."""
        found = None
        for node in self.nodes():
            try:
                if node.getState().contains(self.at.STATE_FOCUSED):
                    found = node
            except Exception:
                pass
        return found

    def press_action(self, node):
        action = node.queryAction()
        names = [action.getName(i).lower() for i in range(action.nActions)]
        index = names.index("press") if "press" in names else 0
        return action.doAction(index)

    def key(self, keysym):
        self.at.Registry.generateKeyboardEvent(keysym, None, self.at.KEY_SYM)
        time.sleep(0.3)


TAB, SPACE, RETURN, DOWN, UP = 0xFF09, 0x20, 0xFF0D, 0xFF54, 0xFF52


def describe(node):
    if node is None:
        return "nothing"
    try:
        return f"{node.getRoleName()} '{node.name}'"
    except Exception:
        return "a node that went away"


def tab_to(window, accept, what, presses=30):
    """Presses Tab until the focused node passes accept; the nodes passed."""
    walked = []
    for _ in range(presses):
        window.key(TAB)
        node = window.focused()
        walked.append(describe(node))
        if node is not None and accept(node):
            return node, walked
    raise AssertionError(f"Tab never reached {what}; it went through: {', '.join(walked)}")


def wait_until(condition, limit, what):
    end = time.time() + limit
    while time.time() < end:
        if condition():
            return
        time.sleep(0.5)
    raise AssertionError(f"waited {limit} s for {what}")


def screenshot(args, name):
    if args.shots and shutil.which("import"):
        os.makedirs(args.shots, exist_ok=True)
        subprocess.run(["import", "-window", "root", os.path.join(args.shots, name + ".png")],
                       capture_output=True, timeout=30)


def drive(args, work, processes):
    jack_name, own_state = jack_server(args, work, processes)
    try:
        os.environ.update({"VELORIN_MIDI_API": "jack", "JACK_NO_START_SERVER": "1",
                           "JACK_DEFAULT_SERVER": jack_name})
        files = firmware(args, work, "Kesmet", "1.30") + firmware(args, work, "Fennick", "1.30")
        url = publish_repository(args, work, processes, files)
        kesmet, fennick = "10111213141516", "60616263646566"
        sim = Simulator(args, processes, [f"type=Kesmet version=1.25 esn={kesmet}",
                                          f"type=Fennick version=1.20 esn={fennick}"])
        sim.count = 2
        # The accessibility bus and its registry are started on first use.
        # Started by the program itself on a busy machine, they may come
        # after the program has looked for them, and it then stays without.
        if not accessibility_ready(120):
            raise AssertionError("the accessibility registry did not answer in 120 s")
        env = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        app_log = open(os.path.join(work, "gui.log"), "w")
        app = processes.start([args.gui, "--repository", url], env=env, stdout=app_log, stderr=subprocess.STDOUT)
        try:
            run_checks(args, app, sim, url, kesmet, fennick)
        except Exception:
            app_log.flush()
            with open(os.path.join(work, "gui.log")) as text:
                lines = text.readlines()
            log("---- the program's trace (last 60 lines)\n" + "".join(lines[-60:]))
            raise
    finally:
        processes.stop_all()
        if own_state:
            subprocess.run([args.jack_server, "stop", own_state], capture_output=True, timeout=60)


def run_checks(args, app, sim, url, kesmet, fennick):
    window = Window(app.pid)
    if not window.find_app(app, 120):
        raise AssertionError("the program never showed up on the accessibility bus")
    log(f"found the program on the accessibility bus; repository {url}")

    # 1. Through the accessibility action.
    install = window.wait_for("push button", "INSTALL UPDATE", 180, sensitive=True)
    if install is None:
        raise AssertionError("no pressable INSTALL UPDATE push button; the window shows: " +
                             ", ".join(window.texts()))
    pictures = [n for n in window.nodes() if n.description == "Picture of the pedal"]
    if not pictures or pictures[0].name not in ("Kesmet", "Fennick"):
        raise AssertionError("the pedal's picture has no name: " + ", ".join(describe(n) for n in pictures))
    first_name = pictures[0].name
    log(f"INSTALL UPDATE found as a push button for the {first_name}, whose picture is named so")
    screenshot(args, "a11y-1-pedal")
    if not window.press_action(install):
        raise AssertionError("the press action of INSTALL UPDATE failed")
    if window.wait_for("label", "Firmware is updated", 300) is None:
        raise AssertionError("'Firmware is updated' did not show; the window shows: " + ", ".join(window.texts()))
    log("'Firmware is updated' shows")
    screenshot(args, "a11y-2-updated")
    esn_first = kesmet if first_name == "Kesmet" else fennick
    wait_until(lambda: sim.user_versions().get(esn_first) == "1.30", 60, f"the {first_name} to report 1.30")
    window.wait_for("push button", "REINSTALL UPDATE", 120, sensitive=True)
    log(f"the {first_name} reports 1.30")

    # 2. By keyboard alone.
    second_name = "Fennick" if first_name == "Kesmet" else "Kesmet"
    pedals, walked = tab_to(window, lambda n: n.getRoleName() == "push button" and n.name == "PEDALS",
                            "the PEDALS button")
    log("Tab walk to PEDALS: " + ", ".join(walked))
    window.key(SPACE)
    # Into the list, onto the other pedal, and Enter chooses it.
    row, walked = tab_to(window, lambda n: n.getRoleName() in ("list item", "list"), "the list of pedals", 5)
    log("Tab walk into the list: " + ", ".join(walked))
    for _ in range(4):
        node = window.focused()
        if node is not None and node.getRoleName() == "list item" and node.name == second_name:
            break
        window.key(DOWN)
    else:
        raise AssertionError(f"the arrow keys never reached the {second_name}; at {describe(window.focused())}")
    window.key(RETURN)
    wait_until(lambda: window.find("label", second_name) is not None and
               window.find("push button", "INSTALL UPDATE", sensitive=True) is not None, 180,
               f"the {second_name}'s panel with a pressable INSTALL UPDATE")
    screenshot(args, "a11y-3-second-pedal")
    button, walked = tab_to(window, lambda n: n.getRoleName() == "push button" and n.name == "INSTALL UPDATE",
                            "INSTALL UPDATE")
    log("Tab walk to INSTALL UPDATE: " + ", ".join(walked))
    window.key(SPACE)
    if window.wait_for("label", "Firmware is updated", 300) is None:
        raise AssertionError("after Space on INSTALL UPDATE, 'Firmware is updated' did not show; the window shows: " +
                             ", ".join(window.texts()))
    esn_second = fennick if first_name == "Kesmet" else kesmet
    wait_until(lambda: sim.user_versions().get(esn_second) == "1.30", 60, f"the {second_name} to report 1.30")
    log(f"by keyboard: the {second_name} reports 1.30")
    screenshot(args, "a11y-4-keyboard-updated")


def main():
    parser = argparse.ArgumentParser()
    for option in ("gui", "sim", "repo", "fwtool", "jack-server", "jack-state"):
        parser.add_argument("--" + option, required=True)
    parser.add_argument("--shots", default="")
    args = parser.parse_args()

    if os.environ.get(INNER) != "1":
        missing = missing_pieces()
        if missing:
            return skip_or_fail("missing " + ", ".join(missing))
        # A display, a session bus and a runtime folder of this run's own.
        work = tempfile.mkdtemp(prefix="velorin-a11y-")
        runtime = os.path.join(work, "runtime")
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, HOME=os.path.join(work, "home"),
                   XDG_DATA_HOME=os.path.join(work, "data"), XDG_CACHE_HOME=os.path.join(work, "cache"),
                   XDG_CONFIG_HOME=os.path.join(work, "config"), VELORIN_A11Y_WORK=work)
        env[INNER] = "1"
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.pop("DISPLAY", None)
        try:
            # The first free display from a number of this run's own:
            # xvfb-run stops its Xvfb without waiting for it, so on :99, its
            # usual choice, the previous test's server may still be leaving
            # and take the new server's socket with it.
            first = str(200 + os.getpid() % 600)
            return subprocess.run(["xvfb-run", "-n", first, "-a", "-s", "-screen 0 1280x800x24",
                                   "dbus-run-session", "--",
                                   sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env=env).returncode
        finally:
            shutil.rmtree(work, ignore_errors=True)

    work = os.environ["VELORIN_A11Y_WORK"]
    processes = Processes()
    try:
        drive(args, work, processes)
    except AssertionError as failure:
        log(f"FAIL: {failure}")
        return 1
    log("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
