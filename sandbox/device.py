#!/usr/bin/env python3
"""One device sandbox, seen from a host script: the Python side of
sandbox/device-sandbox, shared by scripts/fleet, bench/run and scripts/demo.

  Device(DIR).start(options)   "device-sandbox start DIR OPTIONS", raising
                               DeviceError with the launcher's message
  .exec(args) .shell(text)     a command inside, to completion
  .netns(args)                 ARGS for the host, inside the device's network
                               (no launcher in between: it starts at once)
  .broker(action)              the device's own broker: start, stop, pause...
  .init_pid() .launcher_pid()  the sandbox's pid 1 and its launcher, or None
  .stop()                      ends the device; never raises
  build_options(BUILD)         the launcher options that show a build tree
                               inside (programs, console, queue tool)

As a command it starts a device with a build tree shown inside, and passes
every other command on to the launcher unchanged:

  sandbox/device.py start DIR [--build BUILD] [LAUNCHER OPTIONS...]
  sandbox/device.py COMMAND ARGS...      (exec, stop, shell, broker, ...)
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCHER = os.path.join(HERE, "device-sandbox")
RABBITMQ_BROKER = os.path.join(HERE, "rabbitmq-broker")
MAKE_TEST_PKI = os.path.join(HERE, "make-test-pki")

# Where a build tree's programs appear inside the device.
AGENT_DIR_INSIDE = "/opt/nimbusd"
CONSOLE_DIR_INSIDE = "/opt/nimbusctl"


class DeviceError(RuntimeError):
    """A launcher or inside command that failed, with the end of its
    standard error."""


def run(args, **kw):
    """Runs ARGS to completion; raises DeviceError with the end of its
    standard error when it fails. Keyword arguments go to subprocess.run."""
    kw.setdefault("stdout", subprocess.DEVNULL)
    kw.setdefault("stderr", subprocess.PIPE)
    kw.setdefault("text", True)
    result = subprocess.run(args, **kw)
    if result.returncode != 0:
        raise DeviceError("%s failed (%d): %s" % (" ".join(args[:3]), result.returncode,
                                                 (result.stderr or "").strip()[-400:]))
    return result


def build_options(build, agent=True, console=True, tools=True):
    """Launcher options showing BUILD inside: the two programs at
    /opt/nimbusd, the operator console at /opt/nimbusctl, the queue tool
    sandbox-queue on the device's PATH; and the build's nimbusd.env, whose
    login the device's broker lets in."""
    options = ["--env", os.path.join(build, "nimbusd.env")]
    if agent:
        options += ["--agent-dir", os.path.join(build, "agent")]
    if tools:
        options += ["--tools-dir", os.path.join(build, "sandbox", "tools")]
    if console:
        options += ["--ro-bind", "%s:%s" % (os.path.join(build, "tools"), CONSOLE_DIR_INSIDE)]
    return options


def pid_from_file(path):
    """The pid in a launcher's pid file ("PID START"), or None."""
    try:
        with open(path) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


class Device:
    """The device in directory DIR (its files, DIR/sandbox/run/ its pids)."""

    def __init__(self, directory):
        self.dir = os.path.abspath(directory)

    def path(self, *parts):
        """A path under DIR: path("customer", "config.ini")."""
        return os.path.join(self.dir, *parts)

    def start(self, options=()):
        return run([LAUNCHER, "start", self.dir] + list(options))

    def exec(self, args, **kw):
        return run([LAUNCHER, "exec", self.dir, "--"] + list(args), **kw)

    def shell(self, text, **kw):
        return self.exec(["sh", "-c", text], **kw)

    def broker(self, action):
        return run([LAUNCHER, "broker", self.dir, action])

    def init_pid(self):
        return pid_from_file(self.path("sandbox", "run", "sandbox.pid"))

    def launcher_pid(self):
        return pid_from_file(self.path("sandbox", "run", "launcher.pid"))

    def netns(self, args):
        """ARGS to run on the host inside the device's network namespace."""
        return ["nsenter", "--net=/proc/%d/ns/net" % self.init_pid(), "--"] + list(args)

    def stop(self):
        subprocess.run([LAUNCHER, "stop", self.dir], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


def main(argv):
    if len(argv) >= 2 and argv[0] == "start":
        directory, rest = argv[1], argv[2:]
        if "--build" in rest:
            at = rest.index("--build")
            if at + 1 >= len(rest):
                print("device.py: --build needs a directory", file=sys.stderr)
                return 2
            rest = build_options(os.path.abspath(rest[at + 1])) + rest[:at] + rest[at + 2:]
        argv = ["start", directory] + rest
    os.execv(LAUNCHER, [LAUNCHER] + argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
