"""A latchwork-gate of the examples' own, and a stand-in for the person at its console.

    with LocalGate(secret=b"...") as gate:
        gate.address            # "127.0.0.1:PORT" for the line protocol
        gate.decide_later(run_id, effect_key, approved=True, after=0.5)

It runs the latchwork-gate installed beside this interpreter on free loopback ports,
with the memory store and the console; the person decides through the console's API.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path
from types import TracebackType


class LocalGate:
    def __init__(self, *, secret: bytes | None = None) -> None:
        self.secret = secret
        self.address = ""
        self.console = ""
        self._process: subprocess.Popen[str] | None = None
        self._folder = tempfile.TemporaryDirectory()

    def __enter__(self) -> LocalGate:
        program = Path(sys.executable).parent / "latchwork-gate"
        command = str(program) if program.exists() else shutil.which("latchwork-gate")
        if command is None:
            raise SystemExit("latchwork-gate is not installed")
        arguments = [command, "serve", "--listen", "127.0.0.1:0", "--console", "127.0.0.1:0",
                     "--store", "memory:"]
        if self.secret is not None:
            # The secret file must be the owner's alone; the console then needs approvers.
            secret_file = Path(self._folder.name) / "secret"
            secret_file.write_bytes(self.secret)
            os.chmod(secret_file, 0o600)
            approvers = Path(self._folder.name) / "approvers"
            approvers.write_text("ann:example-approver-token\n")
            os.chmod(approvers, 0o600)
            arguments += ["--secret-file", str(secret_file), "--approvers", str(approvers)]
        self._process = subprocess.Popen(arguments, stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL, text=True)
        assert self._process.stdout is not None
        self.address = "127.0.0.1:" + self._process.stdout.readline().rsplit(":", 1)[1].strip()
        self.console = self._process.stdout.readline().removeprefix("console on ").strip()
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        if self._process is not None:
            self._process.terminate()
            self._process.wait()
        self._folder.cleanup()

    def decide(self, run_id: str, effect_key: str, approved: bool, reason: str = "") -> str:
        """What a person does in the console, through its API."""
        body = json.dumps({"run_id": run_id, "effect_key": effect_key, "approved": approved,
                           "reason": reason}).encode()
        headers = {"Content-Type": "application/json"}
        if self.secret is not None:
            headers["Authorization"] = "Bearer example-approver-token"
        request = urllib.request.Request(self.console + "api/decide", data=body, method="POST",
                                         headers=headers)
        with urllib.request.urlopen(request) as reply:
            verdict: str = json.load(reply)["verdict"]
        print(f"person: {effect_key} -> {verdict}" + (f" ({reason})" if reason else ""))
        return verdict

    def decide_later(self, run_id: str, effect_key: str, approved: bool, reason: str = "",
                     after: float = 0.5) -> None:
        def later() -> None:
            time.sleep(after)
            self.decide(run_id, effect_key, approved, reason)
        threading.Thread(target=later, daemon=True).start()
